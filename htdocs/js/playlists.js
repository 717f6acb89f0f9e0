/*
 * kelp client: the stored playlists.
 *
 * "#/playlists" (and "#/playlists/" + offset) lists them; a row opens its
 * playlist at "#/playlist/" + offset + "/" + name, whose songs carry the
 * usual row actions. Both views play (in place of the queue, which stays
 * when the playlist cannot be loaded), add, rename and delete a playlist
 * (deleting after the confirmation); an open playlist's entries can be
 * removed. "Add to playlist" of any row and the Save queue dialog live
 * here too: a name that exists already is replaced only after asking.
 */

commands.playlists = function (offset) {
  return 'MPD_API_PLAYLISTS,' + JSON.stringify({ offset: offset });
};
commands.playlistSongs = function (name, offset) {
  return 'MPD_API_PLAYLIST_SONGS,' + JSON.stringify({ name: name, offset: offset });
};
commands.queueAddPlaylist = function (name, mode) {
  return 'MPD_API_QUEUE_ADD,' + JSON.stringify({ playlist: name, mode: mode });
};
// op: "delete", "rename" (to), "add" (uri or find), "remove" (pos), "save" (replace)
commands.playlistEdit = function (op, name, more) {
  return 'MPD_API_PLAYLIST_EDIT,' + JSON.stringify($.extend({ op: op, name: name }, more || {}));
};

// The open playlist's name.
var open_playlist = '';

function playlist_location(name, offset) {
  return '#/playlist/' + (offset || 0) + '/' + encodeURIComponent(name);
}

/* ------------------------------------------------------------------ */
/* Routes                                                              */
/* ------------------------------------------------------------------ */

function playlists_view(kind) {
  reset_view();
  current_app = kind;
  if ($('#breadcrump').is(':visible')) { hide_breadcrumb(); }
  queue_button_to_library();
}

// The listing that the view shown waits for: until it comes, an error is
// taken as its answer (the server answers a page's commands in order),
// and the table says what went wrong in place of another view's rows.
var view_listing_due = false;

function ask_view_listing() {
  view_listing_due = true;
  send_command(current_app === 'playlists' ? commands.playlists(pagination)
                                           : commands.playlistSongs(open_playlist, pagination));
}

app.get(/#\/playlists(?:\/(\d+))?$/, function () {
  playlists_view('playlists');
  pagination = parseInt(this.params.splat[0], 10) || 0;
  open_playlist = '';
  ask_view_listing();
});

app.get(/#\/playlist\/(\d+)\/(.+)$/, function () {
  playlists_view('playlist');
  pagination = parseInt(this.params.splat[0], 10) || 0;
  open_playlist = this.params.splat[1];
  ask_view_listing();
});

/* ------------------------------------------------------------------ */
/* Actions on a whole playlist                                         */
/* ------------------------------------------------------------------ */

// An edit answers with a listing from its "offset": the page of the list
// on show, so that the list redraws where the user is.
function list_offset() {
  return { offset: current_app === 'playlists' ? pagination : 0 };
}

function delete_playlist(name) {
  confirm_destroy('Delete playlist', 'Delete the playlist "' + name + '"? Its songs stay in the library.', 'Delete',
    function () {
      send_command(commands.playlistEdit('delete', name, list_offset()));
      if (current_app === 'playlist') { app.setLocation('#/playlists'); }
    });
}

// The names that exist, gathered as the rename dialog opens: MPD refuses a
// name that is taken, and the playlist's page would then move to the
// other playlist of that name as if it were the renamed one.
var rename_names = null;

function rename_playlist(name) {
  var $dialog = $('#rename-playlist');
  $dialog.data('name', name);
  $('#rename-playlist-label').text('Rename ' + name);
  $('#rename-to').val(name);
  $dialog.find('.rename-taken').text('');
  rename_names = gather_playlist_names();
  $dialog.modal('show');
}

// A name that is taken is said in the dialog, which stays open with the
// text typed; a click before the names have all come waits for them.
function rename_playlist_ok() {
  var $dialog = $('#rename-playlist');
  var name = $dialog.data('name');
  var to = String($('#rename-to').val());
  if (to !== '' && to !== name && rename_names) {
    if (!rename_names.done) {
      rename_names.then = rename_playlist_ok;
      send_command(commands.playlists(rename_names.next));
      return;
    }
    if ($.inArray(to, rename_names.names) >= 0) {
      $dialog.find('.rename-taken').text('A playlist "' + to + '" exists already.');
      $('#rename-to').focus();
      return;
    }
  }
  $dialog.modal('hide');
  if (to === '' || to === name) { return; }
  send_command(commands.playlistEdit('rename', name, $.extend({ to: to }, list_offset())));
  if (current_app === 'playlist' && open_playlist === name) { app.setLocation(playlist_location(to)); }
}

function playlist_item(name) {
  return { uri: name, title: name, kind: 'playlist' };
}

function playlist_menu_extras(name) {
  return [['Rename', function () { rename_playlist(name); }],
          ['Delete', function () { delete_playlist(name); }]];
}

/* ------------------------------------------------------------------ */
/* Drawing                                                             */
/* ------------------------------------------------------------------ */

function note_bar(buttons) {
  var $cell = $('<td colspan="5"></td>');
  $.each(buttons, function (i, b) {
    var $b = $('<button type="button" class="btn btn-default btn-sm"></button>').addClass(b.cls)
      .append($('<span class="glyphicon" aria-hidden="true"></span>').addClass(b.icon))
      .append(document.createTextNode(' ' + b.label));
    if (b.name) { $b.attr('aria-label', b.name); }
    $b.on('click', function (e) { e.stopPropagation(); b.run(); });
    $cell.append($b);
  });
  return $('<tr class="results-bar table-note"></tr>').append($cell);
}

// A page ends at 500 entries or where the message was full, whichever
// came first: "Next" goes on from the first entry it did not show.
function show_pager(obj, shown) {
  var offset = Number(obj.offset) || 0;
  next_pagination = offset + shown;
  if (offset + shown < Number(obj.total)) { $('#next').removeClass('hide'); }
  if (offset > 0) { $('#prev').removeClass('hide'); }
}

function modified_text(iso) {
  var d = new Date(iso);
  return isNaN(d.getTime()) ? String(iso || '') : d.toLocaleDateString();
}

// The table is this view's from now on: a listing drawn before, whose
// later slices are still to come (a long queue takes a few frames), stops.
function empty_body() {
  draw_seq++;
  drawn_listing = null;
  return $('#music-table').removeAttr('data-drawing').empty();
}

// A page holds up to 500 rows: they go in as one piece of markup, texts
// escaped, and the table's delegated handlers serve them.
function draw_playlists(obj) {
  // The same page again (a dialog gathering the names asks for it too) is
  // left as it stands: redrawn, the list would jump to its top and lose
  // the row the user was at, and the focus.
  var text = JSON.stringify([obj.offset, obj.total, obj.data]);
  var bar = $('#music-table > tr.results-bar')[0];
  if (bar && bar.kelp_playlists === text) { show_pager(obj, (obj.data || []).length); return; }
  // A changed listing of the page shown is drawn where the user is.
  var keep = bar && bar.kelp_playlists_offset === obj.offset ? document.getElementById('music-table').scrollTop : 0;
  var $body = empty_body();
  var html = [];
  $.each(obj.data || [], function (i, pl) {
    var name = escape_html(String(pl.name));
    html.push('<tr class="stored-playlist" tabindex="0" data-name="' + name + '">' +
      '<td class="col-icon text-center"><span class="glyphicon glyphicon-list" aria-hidden="true"></span></td>' +
      '<td class="col-title">' + row_actions_html(String(pl.name)) + '<a class="entry-name">' + name + '</a></td>' +
      '<td class="col-artist hidden-xs">' + escape_html(modified_text(pl.modified)) + '</td>' +
      '<td class="col-duration hidden-xs"></td><td class="col-action"></td></tr>');
  });
  var $bar = note_bar([
    { label: 'Save queue', icon: 'glyphicon-floppy-disk', cls: 'open-savequeue-here', run: function () { $('#savequeue').modal('show'); } }
  ]);
  $bar[0].kelp_playlists = text;
  $bar[0].kelp_playlists_offset = obj.offset;
  $body.append($bar);
  $body[0].insertAdjacentHTML('beforeend', html.join(''));
  if (keep) { $body[0].scrollTop = keep; }
  // measured in the next frame: a layout now would hold the rows back
  requestAnimationFrame(fit_table_header);
  show_pager(obj, (obj.data || []).length);
}

// Which page of which playlist the table shows, and as what listing: the
// same listing again (a reconnect asks for it anew) is left as it stands,
// and a changed one of the same page is drawn where the user is.
function playlist_page_key(obj) {
  return JSON.stringify([String(obj.name), Number(obj.offset) || 0]);
}

function draw_playlist(obj) {
  var name = String(obj.name);
  var offset = Number(obj.offset) || 0;
  var text = JSON.stringify([obj.total, obj.data]);
  var bar = $('#music-table > tr.results-bar')[0];
  var same_page = bar && bar.kelp_playlist === playlist_page_key(obj);
  if (same_page && bar.kelp_listing === text) { show_pager(obj, (obj.data || []).length); return; }
  var keep = same_page ? document.getElementById('music-table').scrollTop : 0;
  var $body = empty_body();
  var $bar = note_bar([
    { label: 'Playlists', icon: 'glyphicon-chevron-left', cls: 'back-to-playlists', run: function () { app.setLocation('#/playlists'); } },
    { label: 'Play', name: 'Play ' + name, icon: 'glyphicon-play', cls: 'playlist-play', run: function () { row_action_run.play(playlist_item(name)); } },
    { label: 'Add', name: 'Add ' + name, icon: 'glyphicon-plus', cls: 'playlist-add', run: function () { row_action_run.add(playlist_item(name)); } },
    { label: 'Rename', name: 'Rename ' + name, icon: 'glyphicon-pencil', cls: 'playlist-rename', run: function () { rename_playlist(name); } },
    { label: 'Delete', name: 'Delete ' + name, icon: 'glyphicon-trash', cls: 'playlist-delete btn-danger', run: function () { delete_playlist(name); } }
  ]);
  $bar[0].kelp_playlist = playlist_page_key(obj);
  $bar[0].kelp_listing = text;
  $body.append($bar);
  var html = [];
  $.each(obj.data || [], function (i, song) {
    var title = String(song.title);
    var sub = [song.artist, song.album].filter(function (t) { return t; }).join(' \u00b7 ');
    var remove = escape_html('Remove ' + title + ' from the playlist');
    html.push('<tr class="playlist-entry song" tabindex="0" uri="' + escape_html(encode_uri(song.uri)) +
      '" data-pos="' + (offset + i) + '" data-album="' + escape_html(String(song.album)) + '">' +
      '<td class="col-icon text-center">' + (offset + i + 1) + '</td>' +
      '<td class="col-title"' + (sub ? ' data-sub="' + escape_html(sub) + '"' : '') + '>' +
      row_actions_html(title) + escape_html(title) + '</td>' +
      '<td class="col-artist hidden-xs">' + escape_html(String(song.artist)) + '</td>' +
      '<td class="col-duration hidden-xs">' + format_time(song.duration) + '</td>' +
      '<td class="col-action"><a class="row-action entry-remove" role="button" tabindex="0" aria-label="' + remove +
      '"><span class="glyphicon glyphicon-remove" aria-hidden="true"></span></a></td></tr>');
  });
  $body[0].insertAdjacentHTML('beforeend', html.join(''));
  if (keep) { $body[0].scrollTop = keep; }
  // measured in the next frame: a layout now would hold the rows back
  requestAnimationFrame(fit_table_header);
  show_pager(obj, (obj.data || []).length);
}

// The view's listing answered with an error: the table says so, under the
// way back to the playlists when a playlist was asked for.
function draw_view_error(text) {
  var $body = empty_body();
  if (current_app === 'playlist') {
    $body.append(note_bar([{ label: 'Playlists', icon: 'glyphicon-chevron-left', cls: 'back-to-playlists',
                             run: function () { app.setLocation('#/playlists'); } }]));
  }
  $body.append($('<tr class="table-note view-error"></tr>').append(
    $('<td colspan="5" class="empty-note" role="alert"></td>').text(text)));
}

message_handlers.playlists = function (obj) {
  note_playlist_names(save_names, obj);
  note_playlist_names(choice_names, obj);
  note_playlist_names(rename_names, obj);
  if (current_app === 'playlists' && Number(obj.offset || 0) === pagination) {
    view_listing_due = false;
    draw_playlists(obj);
  }
};

// An edit of the playlist shown is answered from the offset it asked for
// (an "add" from the row menus: its first page); only the page that the
// location names is drawn.
message_handlers.playlist = function (obj) {
  if (removals_due > 0) { removals_due--; }
  if (current_app === 'playlist' && String(obj.name) === open_playlist &&
      (Number(obj.offset) || 0) === pagination) {
    view_listing_due = false;
    draw_playlist(obj);
  }
};

// Removals sent and not yet answered. One that MPD refuses (the playlist
// changed meanwhile, or is gone) answers with an error, and the rows taken
// away at once are wrong: the playlist is asked for again, as MPD has it.
var removals_due = 0;

(function () {
  var base_error = message_handlers.error;
  message_handlers.error = function (obj) {
    var in_view = current_app === 'playlists' || current_app === 'playlist';
    if (removals_due > 0) {
      removals_due--;
      if (current_app === 'playlist') { ask_view_listing(); }
    } else if (view_listing_due && in_view) {
      view_listing_due = false;
      draw_view_error(String(obj.data));
    }
    if (base_error) { base_error(obj); }
  };
}());

/* ------------------------------------------------------------------ */
/* Add to playlist, and saving the queue                               */
/* ------------------------------------------------------------------ */

var add_to_playlist_item = null;
// The names the dialog offers, gathered anew at every opening: all of
// them, however many pages they take.
var choice_names = null;

function fill_playlist_choices(names) {
  var $list = $('#add-to-playlist .playlist-choices').empty();
  $.each(names, function (i, name) {
    var $b = $('<button type="button" class="btn btn-default btn-block"></button>').text(name);
    $b.on('click', function () { add_to_playlist_ok(name); });
    $list.append($b);
  });
}

function open_add_to_playlist(item) {
  add_to_playlist_item = item;
  $('#add-to-playlist-label').text('Add ' + item.title + ' to a playlist');
  $('#new-playlist-name').val('');
  var g = choice_names = gather_playlist_names();
  g.then = function () { fill_playlist_choices(g.names); };
  $('#add-to-playlist').modal('show');
}

function add_to_playlist_ok(name) {
  var item = add_to_playlist_item;
  $('#add-to-playlist').modal('hide');
  if (!item || name === '') { return; }
  // An album (any item with a filter) adds its own songs: its directory
  // may hold others.
  send_command(commands.playlistEdit('add', name, item.find ? { find: item.find } : { uri: item.uri }));
  notify(item.title + ' added to ' + name);
}

// The names of every stored playlist, as a dialog gathers them when it
// opens: page by page, from the listing it asks for. `then` is what waits
// for the last page: the save dialog's save clicked before it came, the
// choices of the add dialog.
var save_names = null; // { names, next (the offset awaited), done, then }

function gather_playlist_names() {
  send_command(commands.playlists(0));
  return { names: [], next: 0, done: false, then: null };
}

// Any listing of the stored playlists at the offset awaited will do (the
// playlists view's own, an edit's answer): each names what MPD holds.
function note_playlist_names(g, obj) {
  var offset = Number(obj.offset) || 0;
  if (!g || g.done || offset !== g.next) { return; }
  var data = obj.data || [];
  $.each(data, function (i, pl) { g.names.push(String(pl.name)); });
  g.next = offset + data.length;
  if (data.length > 0 && g.next < Number(obj.total)) {
    send_command(commands.playlists(g.next));
    return;
  }
  g.done = true;
  var then = g.then;
  g.then = null;
  if (then) { then(); }
}

// A new name is saved with the plain save command, as always; a name that
// exists is replaced only once the user has said so. Which of the two it
// is, the whole list of playlists says: a click before it has come waits
// for it (and asks again, in case the question was lost on the way).
function save_queue_asking() {
  var name = String($('#playlistname').val());
  if (name === '') {
    saveQueue();
    return;
  }
  if (!save_names) { save_names = gather_playlist_names(); }
  if (!save_names.done) {
    save_names.then = function () { save_queue_as(name); };
    send_command(commands.playlists(save_names.next));
    return;
  }
  save_queue_as(name);
}

function save_queue_as(name) {
  var $dialog = $('#savequeue');
  if ($.inArray(name, save_names.names) < 0) {
    send_command(commands.saveQueue(name));
    // The plain save answers nothing: the list on show is asked for again,
    // and comes after the save.
    if (current_app === 'playlists') { send_command(commands.playlists(pagination)); }
    $dialog.modal('hide');
    return;
  }
  $dialog.one('hidden.bs.modal', function () {
    confirm_destroy('Replace playlist', 'A playlist "' + name + '" exists. Replace it with the queue?', 'Replace',
      function () { send_command(commands.playlistEdit('save', name, $.extend({ replace: true }, list_offset()))); });
  });
  $dialog.modal('hide');
}

function playlist_dialogs() {
  var dialog = function (id, title, body, footer) {
    return $('<div class="modal fade" tabindex="-1" role="dialog" aria-hidden="true"></div>').attr('id', id)
      .attr('aria-labelledby', id + '-label')
      .append($('<div class="modal-dialog modal-sm"></div>').append($('<div class="modal-content"></div>').append(
        $('<div class="modal-header"></div>').append(
          '<button type="button" class="close" data-dismiss="modal" aria-label="Close"><span aria-hidden="true">&times;</span></button>',
          $('<h4 class="modal-title"></h4>').attr('id', id + '-label').text(title)),
        $('<div class="modal-body"></div>').append(body),
        $('<div class="modal-footer"></div>').append(footer))));
  };
  var $rename = dialog('rename-playlist', 'Rename',
    $('<form role="form"></form>').append($('<div class="form-group"></div>').append(
      '<label for="rename-to">New name</label>',
      '<input type="text" class="form-control" id="rename-to" spellcheck="false" autocomplete="off">',
      '<p class="rename-taken text-danger" role="alert"></p>')),
    ['<button type="button" class="btn btn-default" data-dismiss="modal">Cancel</button>',
     '<button type="button" class="btn btn-primary rename-ok">Rename</button>']);
  var $add = dialog('add-to-playlist', 'Add to playlist',
    [$('<div class="playlist-choices"></div>'),
     $('<form role="form" class="new-playlist"></form>').append($('<div class="form-group"></div>').append(
       '<label for="new-playlist-name">New playlist</label>',
       '<input type="text" class="form-control" id="new-playlist-name" spellcheck="false" autocomplete="off">'))],
    ['<button type="button" class="btn btn-default" data-dismiss="modal">Cancel</button>',
     '<button type="button" class="btn btn-primary new-playlist-ok">Add to new playlist</button>']);
  $('body').append($rename, $add);
  // The router takes a form's submission as a move of its own: these stop here.
  $rename.find('form').on('submit', function (e) { e.preventDefault(); e.stopPropagation(); rename_playlist_ok(); });
  $rename.find('.rename-ok').on('click', rename_playlist_ok);
  $rename.on('shown.bs.modal', function () { $('#rename-to').focus().select(); })
    .on('hide.bs.modal', function () { if (rename_names) { rename_names.then = null; } });
  var add_new = function () { add_to_playlist_ok(String($('#new-playlist-name').val())); };
  $add.find('form').on('submit', function (e) { e.preventDefault(); e.stopPropagation(); add_new(); });
  $add.find('.new-playlist-ok').on('click', add_new);
}

// A playlist's songs have their buttons from the start. Their own class
// comes first, so that the table's later decoration of song rows passes
// them by: a second set of buttons put in front of the one being pressed
// would turn the press into a click on the row (which queues the song).
row_item_resolvers.push(function ($tr) {
  if (!$tr.hasClass('playlist-entry')) { return null; }
  return { uri: decode_uri($tr.attr('uri')), title: row_title($tr), kind: 'song' };
});

// The stored playlists' rows: Play, Add, Rename and Delete.
row_item_resolvers.push(function ($tr) {
  if (!$tr.hasClass('stored-playlist')) { return null; }
  var name = String($tr.attr('data-name'));
  return $.extend(playlist_item(name), { extra: playlist_menu_extras(name) });
});

$(document).ready(function () {
  playlist_dialogs();
  $('#music-table')
    .on('click', 'tr.stored-playlist', function () {
      app.setLocation(playlist_location(String($(this).attr('data-name'))));
    })
    .on('click', 'tr.playlist-entry', function (e) {
      var $tr = $(this);
      if ($(e.target).closest('.entry-remove').length) {
        e.preventDefault();
        var pos = Number($tr.attr('data-pos'));
        send_command(commands.playlistEdit('remove', open_playlist, { pos: pos, offset: pagination }));
        removals_due++;
        // The table no longer shows the listing drawn: the next one is drawn.
        var bar = $('#music-table > tr.results-bar')[0];
        if (bar) { bar.kelp_listing = null; }
        // The row goes at once and the ones after it move up a place, as
        // they have in the playlist: a second removal before the answer
        // names the song the user sees, not the one after it.
        $tr.nextAll('tr.playlist-entry').each(function () {
          var p = Number(this.getAttribute('data-pos')) - 1;
          this.setAttribute('data-pos', String(p));
          this.children[0].textContent = String(p + 1);
        });
        $tr.remove();
        return;
      }
      send_command(commands.addTrack(decode_uri($tr.attr('uri'))));
      notify(row_title($tr) + ' added');
    });
  // The save dialog learns the names that exist when it opens; a save
  // still waiting for them is dropped with the dialog.
  $('#savequeue').on('show.bs.modal', function () { save_names = gather_playlist_names(); })
    .on('hide.bs.modal', function () { if (save_names) { save_names.then = null; } });
  $('#savequeue .modal-footer .btn-primary').off('click').on('click', save_queue_asking);
  $('#savequeue form').off('submit').on('submit', function (e) {
    e.preventDefault();
    e.stopPropagation();
    save_queue_asking();
  });
  $('#music-table-pager .page-btn').on('click', function () {
    if (current_app === 'playlists') {
      app.setLocation('#/playlists/' + pagination);
    } else if (current_app === 'playlist') {
      app.setLocation(playlist_location(open_playlist, pagination));
    }
  });
});
