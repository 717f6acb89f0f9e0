/*
 * kelp client: what a row of the music table offers besides its click.
 *
 * `row_actions_html(title)` builds the actions of one song, directory or
 * stored playlist, for any view that lists them: a Play button (the queue
 * is replaced by the item, which then plays: one tap plays an album
 * folder) and a menu with Play next, Add and Add to playlist (a stored
 * playlist: Add only). One listener on the table serves every row: it
 * finds the row's item with `row_item`, from the row's class and "uri"
 * (directory "dir", song "song", playlist "plist"), or from a resolver
 * that a view adds to `row_item_resolvers` for rows of its own, with menu
 * entries of its own. An item is
 * { uri, title, kind: "song" | "directory" | "playlist", extra }.
 *
 * The queue's own rows get Play next (the song moves right after the
 * current one) and a handle that reorders them: dragged with a finger or
 * the mouse, or with the arrow keys while it has the focus; Alt+Up and
 * Alt+Down on a row do the same.
 */

commands.queueAdd = function (uri, mode) {
  return 'MPD_API_QUEUE_ADD,' + JSON.stringify({ uri: uri, mode: mode });
};
commands.queueAddSearch = function (search, mode) {
  return 'MPD_API_QUEUE_ADD,' + JSON.stringify({ search: search, mode: mode });
};
// From and to are queue positions counted from 1.
commands.moveTrack = function (from, to) { return 'MPD_API_MOVE_TRACK,' + from + ',' + to; };

/* ------------------------------------------------------------------ */
/* What the actions do                                                 */
/* ------------------------------------------------------------------ */

// A notification takes a few tens of milliseconds of layout: it comes
// after the command has gone and the answer has had its chance to draw.
function notify_soon(text) {
  setTimeout(function () { notify(text); }, 0);
}

var row_action_run = {
  // A stored playlist is added first and the old queue deleted only once
  // that has worked, so that a playlist deleted or renamed meanwhile leaves
  // the queue as it was.
  play: function (item) {
    send_command(item.kind === 'playlist' ? commands.queueAddPlaylist(item.uri, 'replace')
      : commands.queueAdd(item.uri, 'replace'));
    notify_soon('Playing ' + item.title);
  },
  next: function (item) {
    send_command(commands.queueAdd(item.uri, 'next'));
    notify_soon(item.title + ' plays next');
  },
  add: function (item) {
    send_command(item.kind === 'playlist' ? commands.addPlaylist(item.uri) : commands.addTrack(item.uri));
    notify_soon(item.title + ' added');
  },
  to_playlist: function (item) {
    if (typeof open_add_to_playlist === 'function') { open_add_to_playlist(item); }
  }
};

/* ------------------------------------------------------------------ */
/* The row menu: one menu for the whole page, placed at its button     */
/* ------------------------------------------------------------------ */

var $row_menu = null;
var row_menu_opener = null;

function close_row_menu(refocus) {
  if (!$row_menu) { return; }
  $row_menu.remove();
  $row_menu = null;
  $(document).off('.rowmenu');
  if (row_menu_opener) {
    $(row_menu_opener).attr('aria-expanded', 'false');
    if (refocus) { row_menu_opener.focus(); }
  }
  row_menu_opener = null;
}

// entries: [[label, function], ...]
function open_row_menu(opener, entries) {
  close_row_menu(false);
  row_menu_opener = opener;
  $(opener).attr('aria-expanded', 'true');
  var $menu = $('<ul class="dropdown-menu row-menu" role="menu"></ul>')
    .attr('aria-label', $(opener).attr('aria-label'));
  $.each(entries, function (i, entry) {
    var $a = $('<a role="menuitem" tabindex="-1" href="#"></a>').text(entry[0]);
    $a.on('click', function (e) {
      e.preventDefault();
      e.stopPropagation();
      close_row_menu(true);
      entry[1]();
    });
    $menu.append($('<li role="none"></li>').append($a));
  });
  $menu.appendTo(document.body).show();
  var r = opener.getBoundingClientRect();
  var h = $menu.outerHeight(), w = $menu.outerWidth();
  var top = r.bottom + h > window.innerHeight ? Math.max(0, r.top - h) : r.bottom;
  $menu.css({ top: top + 'px', left: Math.max(0, Math.min(r.right - w, window.innerWidth - w)) + 'px' });
  $row_menu = $menu;
  var $items = $menu.find('a');
  $items.first().focus();
  $menu.on('keydown', function (e) {
    var at = $items.index(document.activeElement);
    if (e.which === 27) { e.preventDefault(); close_row_menu(true); return; }
    if (e.which === 9) { close_row_menu(false); return; }
    if (e.which === 40 || e.which === 38) {
      e.preventDefault();
      var next = (at + (e.which === 40 ? 1 : -1) + $items.length) % $items.length;
      $items.eq(next).focus();
    }
    e.stopPropagation();
  });
  // A press anywhere else closes it (after this click has ended).
  setTimeout(function () {
    $(document).on('mousedown.rowmenu touchstart.rowmenu', function (e) {
      if ($row_menu && !$.contains($row_menu[0], e.target)) { close_row_menu(false); }
    });
  }, 0);
}

// Rows are many (500 to a page): their buttons are markup, and one
// listener on the table, in the capture phase, serves them all before the
// row's own click handler could see the click.
function row_button_html(icon, label, cls, more) {
  var l = escape_html(label);
  return '<button type="button" class="btn btn-sm ' + cls + '" aria-label="' + l + '" title="' + l + '"' +
         (more || '') + '><span class="glyphicon ' + icon + '" aria-hidden="true"></span></button>';
}

// The actions of one library item (Play, and the menu), as markup.
function row_actions_html(title) {
  return '<span class="row-actions">' +
         row_button_html('glyphicon-play', 'Play ' + title, 'row-play') +
         row_button_html('glyphicon-chevron-down', 'More for ' + title, 'row-more',
                         ' aria-haspopup="true" aria-expanded="false"') +
         '</span>';
}

// The actions of one library item, ready to be put into its row.
function row_actions(item) {
  return $(row_actions_html(item.title));
}

// What a row stands for: { uri, title, kind, extra }. A view whose rows
// are of its own kind adds a resolver (given the row, it returns the item
// or null).
var row_item_resolvers = [];
var ROW_KINDS = { dir: 'directory', song: 'song', plist: 'playlist' };

function row_item($tr) {
  for (var i = 0; i < row_item_resolvers.length; i++) {
    var item = row_item_resolvers[i]($tr);
    if (item) { return item; }
  }
  var kind = ROW_KINDS[String($tr.attr('class') || '').split(' ')[0]];
  if (!kind) { return null; }
  return { uri: decode_uri($tr.attr('uri')), title: row_title($tr), kind: kind };
}

function open_item_menu(button, item) {
  var entries = [['Add', function () { row_action_run.add(item); }]];
  if (item.kind !== 'playlist') {
    entries.unshift(['Play next', function () { row_action_run.next(item); }]);
    entries.push(['Add to playlist', function () { row_action_run.to_playlist(item); }]);
  }
  open_row_menu(button, entries.concat(item.extra || []));
}

/* ------------------------------------------------------------------ */
/* Library and search rows                                             */
/* ------------------------------------------------------------------ */

// The Play button and the menu in front of the title.
function decorate_library_row(tr) {
  var title = tr.children[1];
  title.insertAdjacentHTML('afterbegin', row_actions_html(title.textContent));
  title.classList.add('with-actions');
}

/* ------------------------------------------------------------------ */
/* Queue rows: play next and reordering                                */
/* ------------------------------------------------------------------ */

// The trackid of the row to focus once the queue is drawn again after a
// move made from the keyboard.
var refocus_trackid = null;

function queue_pos($tr) {
  return parseInt($tr.children('td').first().text(), 10) - 1;
}

// Moves the song at queue position `from` to `to` (both from 0). The row
// moves at once, and the page's song rows are numbered anew, so that a
// second move before the queue comes back starts from where the first
// left it; the refresh that follows draws the true queue, album headers
// included.
function move_queue_song(from, to) {
  if (from === to || from < 0 || to < 0) { return; }
  send_command(commands.moveTrack(from + 1, to + 1));
  var rows = $('#music-table').children('tr[trackid]').get();
  var first = pagination;
  var a = from - first, b = to - first;
  if (a < 0 || a >= rows.length || b < 0 || b >= rows.length) { return; }
  var moving = rows[a];
  if (b > a) { rows[b].parentNode.insertBefore(moving, rows[b].nextSibling); } else { rows[b].parentNode.insertBefore(moving, rows[b]); }
  rows.splice(a, 1);
  rows.splice(b, 0, moving);
  for (var i = 0; i < rows.length; i++) { rows[i].children[0].textContent = String(first + i + 1); }
  regroup_queue_rows(rows);
}

// The album headers stand for the runs of one album's songs in the page,
// as the server groups them, and an arrow folds the songs whose place in
// the page ("sid") lies in its header's bounds. After a move the places and
// the runs are made anew from the rows' order, so that folding right away
// hides that album's songs and no other's. A run whose songs were all
// folded away stays folded.
function regroup_queue_rows(rows) {
  var body = document.getElementById('music-table');
  $(body).children('tr.alb-text').remove();
  var start = 0;
  for (var i = 0; i < rows.length; i++) {
    rows[i].setAttribute('sid', String(i));
    var album = rows[i].getAttribute('data-album');
    if (i + 1 < rows.length && rows[i + 1].getAttribute('data-album') === album) { continue; }
    var item = { album: album === null ? undefined : album, first: start, end: i + 1 };
    var header = outAlbumHeader(item.album, item.first, item.end)[0];
    name_row(header, queue_rows_same.key(item), queue_rows_same.sig(item));
    body.insertBefore(header, rows[start]);
    var folded = true;
    for (var j = start; j <= i; j++) { folded = folded && rows[j].style.display === 'none'; }
    if (folded) { albumToggle(header.querySelector('.album-toggle')); }
    start = i + 1;
  }
}

function play_queued_next($tr) {
  var pos = queue_pos($tr);
  var current = last_state && last_state.data ? Number(last_state.data.songpos) : -1;
  if (!(current >= 0)) {
    move_queue_song(pos, 0);
  } else if (pos !== current) {
    move_queue_song(pos, pos > current ? current + 1 : current);
  }
  notify_soon(row_title($tr) + ' plays next');
}

// One place up or down; the first song of the queue goes no higher, the
// last of the last page no lower.
function keyboard_move($tr, step) {
  var from = queue_pos($tr);
  var to = from + step;
  var at_end = $tr.nextAll('tr[trackid]').length === 0 && $('#next').hasClass('hide');
  if (to < 0 || (step > 0 && at_end)) { return; }
  refocus_trackid = { id: $tr.attr('trackid'), handle: $(document.activeElement).hasClass('drag-handle') };
  move_queue_song(from, to);
}

/* Dragging by the handle, with pointer events (mouse, touch and pen). */

var drag = null;

function drop_target(x, y) {
  var el = document.elementFromPoint(x, y);
  var $tr = el ? $(el).closest('#music-table > tr[trackid]') : $();
  if (!$tr.length) { return null; }
  var r = $tr[0].getBoundingClientRect();
  return { $tr: $tr, after: y > r.top + r.height / 2 };
}

function clear_drop_marks() {
  $('#music-table > tr').removeClass('drop-before drop-after');
}

function drag_move(e) {
  if (!drag || e.pointerId !== drag.pointer) { return; }
  e.preventDefault();
  var body = document.getElementById('music-table');
  var box = body.getBoundingClientRect();
  // Near the table's edges the list scrolls under the finger.
  if (e.clientY < box.top + 24) { body.scrollTop -= 12; }
  if (e.clientY > box.bottom - 24) { body.scrollTop += 12; }
  clear_drop_marks();
  var t = drop_target(e.clientX, e.clientY);
  drag.target = t;
  if (t && t.$tr[0] !== drag.$tr[0]) { t.$tr.addClass(t.after ? 'drop-after' : 'drop-before'); }
}

function drag_end(e) {
  if (!drag || e.pointerId !== drag.pointer) { return; }
  var d = drag;
  drag = null;
  $('body').removeClass('drag-active');
  d.$tr.removeClass('dragging');
  clear_drop_marks();
  $(d.handle).off('.drag');
  if (e.type !== 'pointerup' || !d.target) { return; }
  var from = queue_pos(d.$tr);
  var over = queue_pos(d.target.$tr);
  var insert = d.target.after ? over + 1 : over;   // among the rows before the move
  move_queue_song(from, insert > from ? insert - 1 : insert);
}

function drag_start(e) {
  if (e.button !== undefined && e.button !== 0) { return; }
  e.preventDefault();
  var $tr = $(this).closest('tr');
  drag = { pointer: e.pointerId, $tr: $tr, handle: this, target: null };
  if (this.setPointerCapture) { this.setPointerCapture(e.pointerId); }
  $tr.addClass('dragging');
  $('body').addClass('drag-active');
  $(this).on('pointermove.drag', function (ev) { drag_move(ev.originalEvent); })
         .on('pointerup.drag pointercancel.drag', function (ev) { drag_end(ev.originalEvent); });
}

// Play next and the handle in front of the title.
function decorate_queue_row(tr) {
  var cell = tr.children[1];
  var title = cell.textContent;
  cell.insertAdjacentHTML('afterbegin', '<span class="row-actions">' +
    row_button_html('glyphicon-step-forward', 'Play next: ' + title, 'row-next') +
    row_button_html('glyphicon-sort', 'Move ' + title + ' (arrow keys)', 'drag-handle') + '</span>');
  cell.classList.add('with-actions');
}

// One listener for every row button, in the capture phase: the row's own
// click (play the song, add it, open the folder) never sees these.
function row_button_event(e) {
  var button = e.target.closest ? e.target.closest('.row-actions button') : null;
  if (!button || !this.contains(button)) { return; }
  var $tr = $(button).closest('tr');
  var $b = $(button);
  if (e.type === 'pointerdown') {
    if ($b.hasClass('drag-handle')) { drag_start.call(button, e); }
    return;
  }
  if (e.type === 'keydown') {
    if ($b.hasClass('drag-handle') && (e.which === 38 || e.which === 40)) {
      e.preventDefault();
      e.stopPropagation();
      keyboard_move($tr, e.which === 38 ? -1 : 1);
    }
    return;
  }
  e.stopPropagation();
  e.preventDefault();
  if ($b.hasClass('row-next')) {
    play_queued_next($tr);
  } else if ($b.hasClass('row-play') || $b.hasClass('row-more')) {
    var item = row_item($tr);
    if (!item) { return; }
    if ($b.hasClass('row-play')) { row_action_run.play(item); } else { open_item_menu(button, item); }
  }
}

// Alt+Up and Alt+Down on a queue row move it by one place.
function queue_row_keydown(e) {
  if (!e.altKey || (e.which !== 38 && e.which !== 40) || current_app !== 'queue') { return; }
  var $tr = $(e.target).closest('#music-table > tr[trackid]');
  if (!$tr.length) { return; }
  e.preventDefault();
  keyboard_move($tr, e.which === 38 ? -1 : 1);
}

/*
 * A page of 500 rows would cost a phone a millisecond or two a row for
 * its buttons: a row gets them when it comes near the table's window (one
 * window above or below), or when it is focused or pressed before that.
 * The rows the window shows when a listing is drawn get them at once.
 */
var row_watch = null;

function decorate_row(tr) {
  if (tr.kelp_actions || tr.parentNode !== document.getElementById('music-table')) { return; }
  tr.kelp_actions = true;
  if (row_watch) { row_watch.unobserve(tr); }
  if (tr.hasAttribute('trackid')) {
    decorate_queue_row(tr);
  } else {
    decorate_library_row(tr);
  }
}

// Only the first row of each group of ROW_GROUP rows of a slice is
// watched (the browser checks every watched row in every frame, which for
// a page of 500 rows grew into a long frame); its group, the rows up to
// the next watched one, gets its buttons with it. A group is shorter than
// the watch's margin of a window, so it has them before it shows.
var ROW_GROUP = 8;

function rows_came_near(entries) {
  for (var i = 0; i < entries.length; i++) {
    if (!entries[i].isIntersecting) { continue; }
    var tr = entries[i].target;
    decorate_row(tr);
    for (var next = tr.nextElementSibling; next && !next.kelp_group; next = next.nextElementSibling) {
      if (decorates(next)) { decorate_row(next); }
    }
  }
}

// Queue songs, and the library's songs, folders and playlists.
function decorates(tr) {
  return tr.hasAttribute('trackid') || !!ROW_KINDS[String(tr.className).split(' ')[0]];
}

// The listings come in slices; each slice's rows get their actions now
// (those the window shows) or when they come near.
function decorate_listing_rows(e, $rows, obj, first) {
  if (obj.type !== 'queue' && obj.type !== 'browse' && obj.type !== 'search') { return; }
  var rows = $rows.get();
  if (first) {
    if (row_watch) { row_watch.disconnect(); }
    if (!row_watch && window.IntersectionObserver) {
      row_watch = new IntersectionObserver(rows_came_near, { root: this, rootMargin: '100% 0px' });
    }
  }
  // A first slice ends at the place the window shows: at its top for a
  // new listing, further down for one drawn again where it was.
  var shown = first ? Math.ceil(window.innerHeight / 30) + 10 : 0;
  // The rows of a listing's first two windows come a few at a time (see
  // draw_rows) and are soon near: theirs now, in the frame that draws them,
  // rather than a frame later, which would lay them out twice.
  var from = this.children.length - rows.length;
  var near = 2 * window_rows(this);
  var grouped = 0;
  for (var i = 0; i < rows.length; i++) {
    var tr = rows[i];
    if (!decorates(tr)) { continue; }
    if (!row_watch || from + i < near || (first && (i < shown || i >= rows.length - shown))) {
      decorate_row(tr);
    } else if (grouped++ % ROW_GROUP === 0) {
      tr.kelp_group = true;
      row_watch.observe(tr);
    }
  }
  // The row to focus after a move may come in a later slice.
  if (refocus_trackid) {
    var want = refocus_trackid;
    var $row = $rows.filter(function () { return $(this).attr('trackid') === want.id; });
    if ($row.length) {
      refocus_trackid = null;
      decorate_row($row[0]);
      (want.handle ? $row.find('.drag-handle') : $row).focus();
    }
  }
}

// A row that is focused or pressed has its buttons at once.
function decorate_target_row(e) {
  var tr = e.target.closest ? e.target.closest('#music-table > tr') : null;
  if (tr && decorates(tr)) { decorate_row(tr); }
}

$(document).ready(function () {
  var table = document.getElementById('music-table');
  table.addEventListener('click', row_button_event, true);
  table.addEventListener('pointerdown', row_button_event, true);
  table.addEventListener('keydown', row_button_event, true);
  table.addEventListener('focusin', decorate_target_row, true);
  table.addEventListener('pointerdown', decorate_target_row, true);
  $('#music-table').on('keydown', 'tr[trackid]', queue_row_keydown)
    .on('rows-drawn', decorate_listing_rows);
  // The menu stands at its button: it closes when the button moves away
  // (either listing scrolls) or its view goes (another location).
  $(window).on('resize scroll hashchange', function () { close_row_menu(false); });
  $('#music-table, #library-view').on('scroll', function () { close_row_menu(false); });
});
