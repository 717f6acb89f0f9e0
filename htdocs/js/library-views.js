/*
 * kelp client: the library by album artist, album and genre.
 *
 * Routes (put before the route that sends every location ending in "/"
 * to the queue, and anchored, so that "#/album/" and "#/albums" never
 * match each other):
 *   #/artists                 album artists, with a jump index
 *   #/artist/<name>           that artist's albums as a grid of covers
 *   #/albums[/<sort>]         all albums, by artist, title or date
 *   #/album/<artist>/<album>  the album: cover, songs, Play and the rest
 *   #/genres, #/genre/<name>  genres, and a genre's albums
 * The views live in #library-view, which takes the music table's place
 * while one of them is shown. Listings come page by page; each reply is
 * matched to its request in the order the server answers them.
 */

var LIBRARY_TAG_ALBUMARTIST = 'AlbumArtist';
var ALBUM_SORTS = ['artist', 'title', 'date'];

commands.libraryTags = function (tag, offset, filter) {
  return 'MPD_API_LIBRARY_TAGS,' + JSON.stringify({ tag: tag, filter: filter || {}, offset: offset });
};
commands.libraryAlbums = function (filter, sort, offset) {
  return 'MPD_API_LIBRARY_ALBUMS,' + JSON.stringify({ filter: filter, sort: sort, offset: offset });
};
commands.librarySongs = function (filter, offset) {
  return 'MPD_API_LIBRARY_SONGS,' + JSON.stringify({ filter: filter, offset: offset });
};
commands.queueAddFind = function (filter, mode) {
  return 'MPD_API_QUEUE_ADD,' + JSON.stringify({ find: filter, mode: mode });
};

/* ------------------------------------------------------------------ */
/* Requests and their replies                                          */
/* ------------------------------------------------------------------ */

// What to do with each reply still to come, oldest first. A view that
// has been left bumps `library_view_gen`, and its replies are dropped.
var library_waiting = [];
var library_view_gen = 0;

function library_request(text, on_reply) {
  var gen = library_view_gen;
  var waiting = function (obj) {
    if (gen !== library_view_gen) { return; }
    if (obj.type === 'error') {
      library_view_box().append($('<p class="empty-note" role="alert"></p>').text(String(obj.data)));
      return;
    }
    on_reply(obj);
  };
  // Its errors begin with the command's name.
  waiting.error_prefix = text.split(',')[0] + ': ';
  library_waiting.push(waiting);
  send_command(text);
}

function library_reply(obj) {
  var next = library_waiting.shift();
  if (next) { next(obj); }
}

// Where the page after `obj` starts: the server names it when the message
// limit cut the page short.
function library_next_offset(obj) {
  var sent = (obj.data || []).length;
  if (typeof obj.next === 'number') { return obj.next; }
  return (obj.offset || 0) + sent;
}

function library_more(obj) {
  return (obj.data || []).length > 0 && library_next_offset(obj) < (obj.total || 0);
}

// A listing's page is drawn in slices, the first at once and each other
// in a task of its own after a frame, so that no task holds a phone's
// main thread for long (500 tiles at once took 150 ms on a CPU slowed 4
// times). What is on or near the screen costs the frame after it most (a
// tile there some ten times one further off, which the browser skips; it
// draws those up to one and a half screens away; more still where the
// names bring glyphs the page has not drawn before), so the first two
// slices are small, `first` items each (two tiles, a dozen names), and
// the screen fills over a few frames; each later slice doubles the last,
// up to LIBRARY_SLICE. The view is marked "data-drawing" while slices are
// to come.
var LIBRARY_FIRST_TILES = 2;
var LIBRARY_FIRST_NAMES = 12;
var LIBRARY_SLICE = 50;

function draw_sliced(entries, first, draw, done) {
  var gen = library_view_gen;
  var box = library_view_box()[0];
  var at = 0;
  var size = first;
  function slice(n) {
    var end = Math.min(entries.length, at + n);
    draw(entries.slice(at, end));
    at = end;
  }
  function more() {
    if (gen !== library_view_gen) { return; }
    size = at > first ? Math.min(LIBRARY_SLICE, size * 2) : first;
    slice(size);
    if (at < entries.length) {
      next_frame(more);
    } else {
      box.removeAttribute('data-drawing');
      done();
    }
  }
  slice(first);
  if (at < entries.length) {
    box.setAttribute('data-drawing', '');
    next_frame(more);
  } else {
    done();
  }
}

/* ------------------------------------------------------------------ */
/* The items that the view's buttons act on                            */
/* ------------------------------------------------------------------ */

// The items of the view shown, by number; an element that carries
// "data-item" stands for that item, and its buttons act on it.
var library_items = [];

function library_item(item) {
  library_items.push(item);
  return String(library_items.length - 1);
}

var LIBRARY_BUTTONS = {
  'row-play': function (item) { row_action_run.play(item); },
  'album-next': function (item) { row_action_run.next(item); },
  'album-add': function (item) { row_action_run.add(item); },
  'album-to-playlist': function (item) { row_action_run.to_playlist(item); }
};

function library_button_event(e) {
  var button = e.target.closest ? e.target.closest('button') : null;
  var holder = button ? button.closest('[data-item]') : null;
  if (!holder || !this.contains(holder)) { return; }
  var item = library_items[parseInt(holder.getAttribute('data-item'), 10)];
  if (!item) { return; }
  e.preventDefault();
  e.stopPropagation();
  if (button.classList.contains('row-more')) {
    open_item_menu(button, item);
    return;
  }
  for (var cls in LIBRARY_BUTTONS) {
    if (button.classList.contains(cls)) { LIBRARY_BUTTONS[cls](item); return; }
  }
}

/* ------------------------------------------------------------------ */
/* The view's place on the page                                        */
/* ------------------------------------------------------------------ */

function library_view_box() { return $('#library-view'); }

// Opens a view: its crumbs and title, then `body` (the view's own markup),
// written in one pass. The view's height comes from where the box stands,
// read before anything is written, so that the switch lays out the page
// once, in its frame, and not also in the middle of this task. Returns
// the box.
function library_view_open(title, crumbs, body) {
  var box = library_view_box()[0];
  // Read while the layout is still that of the last frame (the window's
  // height and a scroll position read it too).
  var top = library_view_top(box);
  var height = window.innerHeight;
  var scrolled = box.classList.contains('hide') ? 0 : box.scrollTop;
  library_view_gen++;
  library_items = [];
  if (cover_watcher) { cover_watcher.disconnect(); }
  current_app = 'library';
  reset_view();
  if (typeof queue_button_to_library === 'function') { queue_button_to_library(); }
  $('#salamisandwich, #music-table-pager').addClass('hide');
  library_view_clear(box);
  var html = '<nav class="library-crumbs" aria-label="Library">';
  $.each(crumbs || [], function (i, c) {
    html += '<a href="' + escape_html(c[1]) + '">' + escape_html(c[0]) + '</a> \u203a ';
  });
  html += '<span aria-current="page">' + escape_html(title) + '</span></nav>' + (body || '');
  box.innerHTML = html;
  box.classList.remove('hide');
  box.removeAttribute('data-drawing');
  box.style.height = library_view_height(top === null ? box.getBoundingClientRect().top : top, height);
  if (scrolled) { box.scrollTop = 0; }
  return $(box);
}

// Where the view's box starts on the page: the music table's place while
// the table is shown, since the box takes it; null when neither is shown.
function library_view_top(box) {
  var shown = box.classList.contains('hide') ? document.getElementById('salamisandwich') : box;
  return shown && shown.getClientRects().length ? shown.getBoundingClientRect().top : null;
}

function library_view_height(top, height) {
  return Math.max(200, height - top) + 'px';
}

// The old view leaves the page at once, but what jQuery kept for its
// elements (the handlers and data of an album's buttons) is dropped in a
// task of its own: for a grid of 500 tiles that walk is as long as the
// switch itself.
function library_view_clear(box) {
  if (!box.firstChild) { return; }
  var old = document.createElement('div');
  while (box.firstChild) { old.appendChild(box.firstChild); }
  setTimeout(function () { $(old).empty(); }, 0);
}

// The view scrolls in itself, down to the window's bottom, as the table
// does; the page around it stays put.
function fit_library_view() {
  var box = library_view_box()[0];
  if (!box || box.classList.contains('hide')) { return; }
  box.style.height = library_view_height(box.getBoundingClientRect().top, window.innerHeight);
}

// Any other location gives the music table back.
function library_view_close() {
  if (library_view_box().hasClass('hide')) { return; }
  library_view_gen++;
  if (cover_watcher) { cover_watcher.disconnect(); }
  var box = library_view_box()[0];
  box.classList.add('hide');
  library_view_clear(box);
  $('#salamisandwich, #music-table-pager').removeClass('hide');
}

var LIBRARY_ROUTE = /#\/(artists|artist\/|albums|album\/|genres|genre\/)/;

function on_location_change() {
  if (!LIBRARY_ROUTE.test(window.location.hash)) { library_view_close(); }
}

/* ------------------------------------------------------------------ */
/* Lists of names: artists and genres                                  */
/* ------------------------------------------------------------------ */

// The letter a name is filed under: accents and a leading "The " do not
// count, as in the server's order; anything but a letter goes under "#".
function index_letter(name) {
  var plain = String(name).replace(/^the\s+/i, '');
  if (plain.normalize) { plain = plain.normalize('NFD').replace(/[\u0300-\u036f]/g, ''); }
  var c = plain.charAt(0).toUpperCase();
  return /[A-Z]/.test(c) ? c : '#';
}

function name_list_view(title, crumbs, tag, route) {
  // Each slice is a list of its own, so that the slices off the screen
  // are laid out as one box each: a single list of thousands of names
  // made every later frame slow.
  var box = library_view_open(title, crumbs,
    '<nav class="jump-index" aria-label="Jump to letter"></nav>' +
    '<p class="library-count" role="status"></p><div class="name-lists"></div>')[0];
  var index = box.querySelector('.jump-index');
  var $count = $(box.querySelector('.library-count'));
  var $list = $(box.querySelector('.name-lists'));
  var letters = {};
  function draw(entries) {
    var html = [];
    var jumps = '';
    $.each(entries, function (i, entry) {
      var value = entry.value;
      var letter = index_letter(value);
      var id = '';
      if (!letters[letter]) {
        letters[letter] = 'jump-' + (letter === '#' ? 'other' : letter);
        id = ' id="' + letters[letter] + '"';
        jumps += '<a class="jump-letter" href="#' + letters[letter] + '">' + escape_html(letter) + '</a>';
      }
      html.push('<li' + id + '><a href="' + escape_html(route + encodeURIComponent(value)) + '">' +
                (value === '' ? '<em>(none)</em>' : escape_html(value)) + '</a></li>');
    });
    if (jumps) { index.insertAdjacentHTML('beforeend', jumps); }
    $list[0].insertAdjacentHTML('beforeend', '<ul class="name-list" style="contain-intrinsic-size: auto ' +
                                (entries.length * 45) + 'px">' + html.join('') + '</ul>');
  }
  function add_page(obj) {
    $count.text((obj.total || 0) + ' ' + title.toLowerCase());
    draw_sliced(obj.data || [], LIBRARY_FIRST_NAMES, draw, function () {
      if (library_more(obj)) {
        library_request(commands.libraryTags(tag, library_next_offset(obj)), add_page);
      } else if (!obj.total) {
        $list.append($('<ul class="name-list"></ul>').append(
          $('<li class="empty-note"></li>').text('Nothing in the library yet')));
      }
    });
  }
  library_request(commands.libraryTags(tag, 0), add_page);
}

// The index links jump within the list, not to a route.
function jump_to_letter(e) {
  e.preventDefault();
  var target = document.getElementById(this.getAttribute('href').slice(1));
  if (target) {
    target.scrollIntoView({ block: 'start' });
    var link = target.querySelector('a');
    if (link) { link.focus({ preventScroll: true }); }
  }
}

/* ------------------------------------------------------------------ */
/* Grids of albums                                                     */
/* ------------------------------------------------------------------ */

function album_route(artist, album) {
  return '#/album/' + encodeURIComponent(artist) + '/' + encodeURIComponent(album);
}

function cover_url(artist, album, size) {
  return '/albumart?artist=' + encodeURIComponent(artist) + '&album=' +
    encodeURIComponent(album) + '&size=' + size;
}

// A tile's line shows some 30 characters before its ellipsis, but the
// browser shapes the whole text: a long name (the generated library's
// run to 100, in several scripts) is cut, so that a grid's first frame
// stays short. The link says the whole of both names.
var TILE_TEXT_MAX = 40;

function tile_text(text) {
  if (text.length <= TILE_TEXT_MAX) { return text; }
  var chars = Array.from ? Array.from(text) : text.split('');
  return chars.length <= TILE_TEXT_MAX ? text : chars.slice(0, TILE_TEXT_MAX).join('') + '\u2026';
}

function album_tile_html(entry) {
  var name = entry.album === '' ? '(no album)' : entry.album;
  var artist = entry.artist + (entry.date ? ' \u00b7 ' + entry.date : '');
  var cut = tile_text(name) !== name || tile_text(entry.artist) !== entry.artist;
  return '<li class="album-tile"><a href="' + escape_html(album_route(entry.artist, entry.album)) + '"' +
    (cut ? ' aria-label="' + escape_html(name + ', ' + artist) + '"' : '') + '>' +
    '<img class="tile-cover" decoding="async" width="192" height="192" alt="" data-src="' +
    escape_html(cover_url(entry.artist, entry.album, 192)) + '">' +
    '<span class="tile-title">' + escape_html(tile_text(name)) + '</span>' +
    '<span class="tile-artist">' + escape_html(tile_text(entry.artist)) +
    (entry.date ? ' \u00b7 ' + escape_html(entry.date) : '') + '</span></a></li>';
}

// Covers load as their tiles come near the screen: a grid of 10,000
// albums costs the thumbnails of the few screens looked at.
var cover_watcher = null;

function load_cover(img) {
  if (img.getAttribute('data-src')) {
    img.src = img.getAttribute('data-src');
    img.removeAttribute('data-src');
  }
}

// Starting a picture's request costs a phone some milliseconds, so the
// covers that come near the screen together (a screen of them as a grid
// opens) are asked for a few a task; a cover whose view has been left is
// not asked for.
var COVERS_PER_TASK = 2;
var covers_due = [];

function load_covers_soon(imgs) {
  var idle = !covers_due.length;
  Array.prototype.push.apply(covers_due, imgs);
  if (idle && covers_due.length) { setTimeout(load_due_covers, 0); }
}

function load_due_covers() {
  for (var n = 0; n < COVERS_PER_TASK && covers_due.length; n++) {
    var img = covers_due.shift();
    if (img.isConnected) { load_cover(img); }
  }
  if (covers_due.length) { setTimeout(load_due_covers, 0); }
}

function watch_covers(imgs) {
  if (!('IntersectionObserver' in window)) {
    Array.prototype.forEach.call(imgs, load_cover);
    return;
  }
  if (!cover_watcher) {
    cover_watcher = new IntersectionObserver(function (seen) {
      var near = [];
      seen.forEach(function (s) {
        if (s.isIntersecting) {
          cover_watcher.unobserve(s.target);
          near.push(s.target);
        }
      });
      load_covers_soon(near);
    }, { root: library_view_box()[0], rootMargin: '200px' });
  }
  Array.prototype.forEach.call(imgs, function (img) { cover_watcher.observe(img); });
}

// Album grids grow a page at a time as the end comes into view.
function album_grid_view(title, crumbs, filter, sort, extra) {
  var box = library_view_open(title, crumbs, (extra || '') +
    '<p class="library-count" role="status"></p><ul class="album-grid"></ul>' +
    '<div class="grid-end" aria-hidden="true"></div>')[0];
  var $count = $(box.querySelector('.library-count'));
  var $grid = $(box.querySelector('.album-grid'));
  var $end = $(box.querySelector('.grid-end'));
  var next = null;
  var watcher = null;
  function ask(offset) {
    next = null;
    library_request(commands.libraryAlbums(filter, sort, offset), add_page);
  }
  var grid = $grid[0];
  var covers = grid.getElementsByClassName('tile-cover');
  function draw(entries) {
    var html = [];
    $.each(entries, function (i, entry) { html.push(album_tile_html(entry)); });
    var before = covers.length;
    grid.insertAdjacentHTML('beforeend', html.join(''));
    watch_covers(Array.prototype.slice.call(covers, before));
  }
  function add_page(obj) {
    $count.text((obj.total || 0) + (obj.total === 1 ? ' album' : ' albums'));
    draw_sliced(obj.data || [], LIBRARY_FIRST_TILES, draw, function () {
      if (!obj.total) { $grid.append($('<li class="empty-note"></li>').text('No albums')); }
      next = library_more(obj) ? library_next_offset(obj) : null;
      if (next !== null && !watcher) { watch_end(); }
    });
  }
  function watch_end() {
    if (!('IntersectionObserver' in window)) { ask(next); return; }
    var gen = library_view_gen;
    watcher = new IntersectionObserver(function (seen) {
      if (gen !== library_view_gen) { watcher.disconnect(); return; }
      if (seen[0].isIntersecting && next !== null) { ask(next); }
    }, { root: library_view_box()[0], rootMargin: '600px' });
    watcher.observe($end[0]);
  }
  ask(0);
}

function sort_picker(current) {
  var html = '<div class="btn-group album-sorts" role="group" aria-label="Sort albums by">';
  $.each(ALBUM_SORTS, function (i, sort) {
    html += '<a class="btn btn-default btn-sm' + (sort === current ? ' active" aria-current="true"' : '"') +
      ' href="#/albums/' + sort + '">' + sort.charAt(0).toUpperCase() + sort.slice(1) + '</a>';
  });
  return html + '</div>';
}

/* ------------------------------------------------------------------ */
/* One album                                                           */
/* ------------------------------------------------------------------ */

function song_number(song) {
  var track = song.track ? String(song.track) : '';
  return song.disc > 1 || song.disc_count > 1 ? song.disc + '-' + track : track;
}

// The directory all the songs share, for "Add to playlist"; "" if none.
function common_directory(songs) {
  var dir = null;
  $.each(songs, function (i, s) {
    var d = s.uri.indexOf('/') >= 0 ? s.uri.slice(0, s.uri.lastIndexOf('/')) : '';
    dir = dir === null ? d : (dir === d ? dir : '');
  });
  return dir || '';
}

function album_view(artist, album) {
  var title = album === '' ? '(no album)' : album;
  var $box = library_view_open(title, [['Artists', '#/artists'], [artist || '(none)', '#/artist/' + encodeURIComponent(artist)]]);
  var filter = { AlbumArtist: artist, Album: album };
  var $head = $('<div class="album-head"></div>');
  var $cover = $('<img class="album-cover" width="384" height="384" alt="">')
    .attr('src', cover_url(artist, album, 384));
  var $info = $('<div class="album-info"></div>').append(
    $('<h2 class="album-name"></h2>').text(title),
    $('<p class="album-artist"></p>').text(artist),
    $('<p class="album-total" role="status"></p>'));
  var $actions = $('<div class="album-actions"></div>');
  $head.append($cover, $info.append($actions));
  var $songs = $('<table class="table album-songs"><tbody></tbody></table>');
  $box.append($head, $songs);
  var songs = [];
  function draw_actions() {
    var item = { kind: 'album', find: filter, title: title, uri: common_directory(songs) };
    var $row = row_actions(item);
    $row.find('.row-play').append($('<span class="action-word"></span>').text(' Play'));
    $row.find('.row-more').append($('<span class="action-word"></span>').text(' More'));
    var $next = $('<button type="button" class="btn btn-default btn-sm album-next"></button>')
      .attr('aria-label', 'Play next ' + title).text('Play next');
    var $add = $('<button type="button" class="btn btn-default btn-sm album-add"></button>')
      .attr('aria-label', 'Add ' + title).text('Add');
    var $to = $('<button type="button" class="btn btn-default btn-sm album-to-playlist"></button>')
      .attr('aria-label', 'Add to playlist ' + title).text('Add to playlist');
    $actions.attr('data-item', library_item(item)).empty().append($row, $next, $add, $to);
  }
  function add_page(obj) {
    var $body = $songs.children('tbody');
    $.each(obj.data || [], function (i, song) {
      songs.push(song);
      var item = { kind: 'song', uri: song.uri, title: song.title || basename(song.uri) };
      $body.append($('<tr class="album-song"></tr>').attr('data-item', library_item(item)).append(
        $('<td class="col-track"></td>').text(song_number(song)),
        $('<td class="col-title"></td>').text(item.title).append(
          song.artist && song.artist !== artist ? $('<span class="song-artist"></span>').text(song.artist) : null),
        $('<td class="col-duration"></td>').text(format_time(song.duration || 0)),
        $('<td class="col-action"></td>').append(row_actions(item))));
    });
    if (library_more(obj)) {
      library_request(commands.librarySongs(filter, library_next_offset(obj)), add_page);
      return;
    }
    var total = 0;
    $.each(songs, function (i, s) { total += s.duration || 0; });
    $info.find('.album-total').text(songs.length + (songs.length === 1 ? ' song, ' : ' songs, ') + format_time(total));
    if (!songs.length) { $body.append($('<tr><td class="empty-note">No songs</td></tr>')); }
    draw_actions();
  }
  library_request(commands.librarySongs(filter, 0), add_page);
}

/* ------------------------------------------------------------------ */
/* Queue additions by filter, and the routes                           */
/* ------------------------------------------------------------------ */

// An album (or any item with a filter) goes to the queue in the order
// the album view lists it.
(function () {
  var modes = { play: 'replace', next: 'next', add: 'add' };
  var words = { play: 'Playing ', next: ' plays next', add: ' added' };
  $.each(modes, function (name, mode) {
    var plain = row_action_run[name];
    row_action_run[name] = function (item) {
      if (!item.find) { return plain(item); }
      send_command(commands.queueAddFind(item.find, mode));
      notify(name === 'play' ? words.play + item.title : item.title + words[name]);
    };
  });
}());

function add_library_routes() {
  var routes = [
    [/#\/artists$/, function () {
      name_list_view('Artists', [], LIBRARY_TAG_ALBUMARTIST, '#/artist/');
    }],
    [/#\/artist\/([^\/]*)$/, function () {
      var name = this.params.splat[0];
      album_grid_view(name || '(none)', [['Artists', '#/artists']], { AlbumArtist: name }, 'date');
    }],
    [/#\/albums(?:\/(artist|title|date))?$/, function () {
      var sort = this.params.splat[0] || 'artist';
      album_grid_view('Albums', [], {}, sort, sort_picker(sort));
    }],
    [/#\/album\/([^\/]*)\/([^\/]*)$/, function () {
      album_view(this.params.splat[0], this.params.splat[1]);
    }],
    [/#\/genres$/, function () {
      name_list_view('Genres', [], 'Genre', '#/genre/');
    }],
    [/#\/genre\/([^\/]*)$/, function () {
      var name = this.params.splat[0];
      album_grid_view(name || '(none)', [['Genres', '#/genres']], { Genre: name }, 'artist');
    }]
  ];
  var list = app.routes.get;
  // Before the route for locations that end in "/" (the router made its
  // pattern from the text "/").
  var home = 0;
  while (home < list.length && String(list[home].path) !== String(new RegExp('/$'))) { home++; }
  $.each(routes, function (i, r) {
    app.get(r[0], r[1]);
    list.splice(home + i, 0, list.pop());
  });
}

add_library_routes();


// Replies to requests made before a reconnect never come: a view that
// was still waiting for some (a grid's next page, an album's songs) is
// asked for again, or it would stay short for good. The table's listings
// (a folder, a search, the playlists) are asked for again at every
// reconnect, and when MPD is back after an outage: what they show may
// have changed meanwhile, and their own routes redraw them in place. The
// queue has its own way back ("update_queue").
var LISTINGS_ASKED_AGAIN = { browse: true, search: true, playlists: true, playlist: true };

function ask_view_again() {
  var cut_short = library_waiting.length > 0 && current_app === 'library';
  library_waiting = [];
  return cut_short || LISTINGS_ASKED_AGAIN[current_app] === true;
}

(function () {
  var base_open = on_socket_open;
  var opened_before = false;
  on_socket_open = function () {
    var again = false;
    if (this === socket) {
      again = ask_view_again() && opened_before;
      opened_before = true;
    }
    var result = base_open.apply(this, arguments);
    if (again) { app.refresh(); }
    return result;
  };
  // MPD back: the banner that said it was away stands until this state,
  // and the commands sent meanwhile were dropped unanswered.
  var base_state = message_handlers.state;
  message_handlers.state = function (obj) {
    var back = mpd_banner_shown();
    var result = base_state(obj);
    if (back && ask_view_again()) { app.refresh(); }
    return result;
  };
}());

$.each(['tags', 'albums', 'songs'], function (i, type) { message_handlers[type] = library_reply; });

// A listing refused by the server, or by MPD, answers with an error
// instead.
(function () {
  var base_error = message_handlers.error;
  message_handlers.error = function (obj) {
    // Only the error of the listing next in line answers it; any other
    // (another command's, the link's) leaves the view waiting.
    var next = library_waiting[0];
    if (next && String(obj.data).indexOf(next.error_prefix) === 0) { library_reply(obj); }
    if (base_error) { base_error(obj); }
  };
}());

$(document).ready(function () {
  $(window).on('hashchange', on_location_change).on('resize', fit_library_view);
  // A choice in the library menu closes it (and, on a touch screen, the
  // backdrop that the menu put over the page).
  $('#queue-tools').on('click', '#library-nav .dropdown-menu a, a.library-by', function () {
    $(this).closest('.btn-group').removeClass('open').children('.dropdown-toggle').attr('aria-expanded', 'false');
    $('.dropdown-backdrop').remove();
  });
  $('#library-view').on('click', 'a.jump-letter', jump_to_letter);
  document.getElementById('library-view').addEventListener('click', library_button_event, true);
  // A cover that the library lacks shows the page's picture for none.
  document.getElementById('library-view').addEventListener('error', function (e) {
    var img = e.target;
    if (img.tagName === 'IMG' && !img.classList.contains('no-cover')) {
      img.classList.add('no-cover');
      img.src = 'assets/no-image0.jpg';
    }
  }, true);
});
