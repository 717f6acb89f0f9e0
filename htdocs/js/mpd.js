/*
 * kelp client: one WebSocket to the appliance, JSON messages in, short
 * command texts out. Everything the page shows comes from the server; texts
 * from MPD always go into the page as text, never as markup.
 *
 * Each concern has one home: the command texts in `commands`, the handling
 * of each server message in `message_handlers`, and the binding of the
 * page's fixed controls in `bind_controls`, run once the page is ready.
 */

/* ------------------------------------------------------------------ */
/* Page-wide state                                                     */
/* ------------------------------------------------------------------ */

var socket;
var app;
var current_app;
var pagination = 0;
var browsepath = '';
var MAX_ELEMENTS_PER_PAGE = 500;
// Where "Next" goes: the start of the page after the one shown. A page cut
// by the server's message limit starts its next page at its first entry
// not shown.
var next_pagination = 0;
var last_state;
var last_outputs = '';
var current_song = {};
var backhome = '';

// Bumped at every song change, so that a late album-art answer for an
// earlier song does not replace the cover of the current one.
var cover_request_seq = 0;

var SEARCH_TAG_NAMES = 'Artist;Album Artist;Album Name;Song Name;Genre;Composer;Performer'.split(';');
var SEARCH_TAG_NUMBERS = [1, 3, 2, 4, 7, 9, 10];

/* ------------------------------------------------------------------ */
/* Command texts                                                       */
/* ------------------------------------------------------------------ */

// Plug-ins live here on the appliance; the server runs the named script.
var PLUGIN_AREA = '/home/pi/plugins/';

// Every command text the page sends is built here, one builder per command
// of the server's table (the server splits a text at its commas). Numbers
// go in as decimal text; a flag is 0 (off) or 1 (on).
var commands = {
  // Listings
  getQueue: function (offset) { return 'MPD_API_GET_QUEUE,' + offset; },
  getBrowse: function (offset, path) { return 'MPD_API_GET_BROWSE,' + offset + ',' + path; },
  search: function (text) { return 'MPD_API_SEARCH,' + text; },
  search2: function (tag, text) { return 'MPD_API_SEARCH2,' + tag + ',' + text; },

  // Queue editing
  playTrack: function (id) { return 'MPD_API_PLAY_TRACK,' + id; },
  addTrack: function (path) { return 'MPD_API_ADD_TRACK,' + path; },
  addPlaylist: function (path) { return 'MPD_API_ADD_PLAYLIST,' + path; },
  saveQueue: function (name) { return 'MPD_API_SAVE_QUEUE,' + name; },
  rmTrack: function (id) { return 'MPD_API_RM_TRACK,' + id; },
  rmRange: function (first, end) { return 'MPD_API_RM_RANGE,' + first + ',' + end; },
  rmAll: function () { return 'MPD_API_RM_ALL'; },
  updateDb: function () { return 'MPD_API_UPDATE_DB'; },

  // Player
  setPlay: function () { return 'MPD_API_SET_PLAY'; },
  setPause: function () { return 'MPD_API_SET_PAUSE'; },
  setPrev: function () { return 'MPD_API_SET_PREV'; },
  setNext: function () { return 'MPD_API_SET_NEXT'; },
  setVolume: function (volume) { return 'MPD_API_SET_VOLUME,' + volume; },
  setSeek: function (songid, seconds) { return 'MPD_API_SET_SEEK,' + songid + ',' + seconds; },
  toggleRandom: function (flag) { return 'MPD_API_TOGGLE_RANDOM,' + flag; },
  toggleRepeat: function (flag) { return 'MPD_API_TOGGLE_REPEAT,' + flag; },
  toggleSingle: function (flag) { return 'MPD_API_TOGGLE_SINGLE,' + flag; },
  toggleConsume: function (flag) { return 'MPD_API_TOGGLE_CONSUME,' + flag; },
  toggleCrossfade: function (flag) { return 'MPD_API_TOGGLE_CROSSFADE,' + flag; },
  getOutputs: function () { return 'MPD_API_GET_OUTPUTS'; },
  toggleOutput: function (id, flag) { return 'MPD_API_TOGGLE_OUTPUT,' + id + ',' + flag; },

  // Device
  getMpdHost: function () { return 'MPD_API_GET_MPDHOST'; },
  // The password goes out only when there is one.
  setMpdHost: function (path, user, password) {
    return 'MPD_API_SET_MPDHOST,' + path + ',' + user + (password ? ',' + password : '');
  },
  getDashboard: function () { return 'MPD_API_GET_DASHBOARD'; },
  inplaceUpdate: function () { return 'INPLACE_UPDATE'; },
  systemReboot: function () { return 'SYSTEM_REBOOT'; },
  systemPowerOff: function () { return 'SYSTEM_POWEROFF'; },
  // Without parameters the plug-in runs as it is.
  activatePlugin: function (path, params) {
    return 'ACTIVATE_PLUGIN,' + PLUGIN_AREA + path + (params === undefined ? '' : ',' + params);
  }
};

/* ------------------------------------------------------------------ */
/* Small helpers                                                       */
/* ------------------------------------------------------------------ */

// A command is one text frame; while the connection is closed or still
// opening nothing is sent, and nothing is queued for later.
function send_command(text) {
  if (socket && socket.readyState === 1) {
    socket.send(text);
  }
}

// Escapes text for the notification template, which the notify plug-in
// fills with String.replace: "$" and the "{n}" placeholders are escaped as
// well, so that no text can pull in other parts of the template.
function escape_html(text) {
  return String(text).replace(/[&<>"'${}]/g, function (c) {
    return '&#' + c.charCodeAt(0) + ';';
  });
}

// Notifications shown at the moment, oldest first. At most this many stand
// at once, so that a run of short songs does not cover the table and the
// seek bar; a newcomer closes the oldest.
var open_notices = [];
var MAX_OPEN_NOTICES = 3;
// Whether a song change shows a notification (a setting of the device).
var song_change_notices = true;

function notify_html(html, type, options) {
  type = type || 'info';
  options = options || {};
  var key = type + '\n' + html;
  // The same text twice at once tells the user nothing new. A notification
  // with a close hook always shows: its hook has work to do.
  if (!options.onClose) {
    for (var i = 0; i < open_notices.length; i++) {
      if (open_notices[i].key === key) { return open_notices[i].notice; }
    }
  }
  while (open_notices.length >= MAX_OPEN_NOTICES) {
    open_notices.shift().notice.close();
  }
  var entry = { key: key, notice: null };
  var own_on_close = options.onClose;
  var settings = $.extend({}, options, {
    type: type,
    onClose: function () {
      var at = $.inArray(entry, open_notices);
      if (at >= 0) { open_notices.splice(at, 1); }
      if (own_on_close) { own_on_close.apply(this, arguments); }
    }
  });
  entry.notice = $.notify({ message: html }, settings);
  open_notices.push(entry);
  return entry.notice;
}

function notify(text, type, options) {
  return notify_html(escape_html(text), type, options);
}

function basename(path) {
  return String(path).split('/').pop();
}

// Minutes, a colon and seconds with a leading zero below 10: 65 gives 1:05.
function format_time(seconds) {
  seconds = Math.max(0, Math.floor(Number(seconds) || 0));
  var s = seconds % 60;
  return Math.floor(seconds / 60) + ':' + (s < 10 ? '0' : '') + s;
}

function encode_uri(text) {
  try { return encodeURI(text); } catch (e) { return ''; }
}

function decode_uri(text) {
  try { return decodeURI(text); } catch (e) { return text; }
}

// An encoded path written into a location: the router would take a "?" as
// the start of a query and cut the path there, and a "#" followed by "/"
// and digits (a folder "C#" holding "1 Allegro") as the queue's route,
// which matches anywhere in the location: both are escaped too.
function location_path(encoded) {
  return String(encoded).replace(/\?/g, '%3F').replace(/#/g, '%23');
}

// One path component inside an unquoted CSS url(): percent-encoded, with
// the three characters that encodeURIComponent keeps but CSS does not.
function css_url_component(text) {
  return encodeURIComponent(text).replace(/\(/g, '\\(').replace(/\)/g, '\\)').replace(/'/g, "\\'");
}

function carousel_all(selector) {
  return $('#carousel-example-generic ' + selector);
}

/* ------------------------------------------------------------------ */
/* Connection and message routing                                      */
/* ------------------------------------------------------------------ */

function get_appropriate_ws_url() {
  var pcol;
  var u = document.URL;
  if (u.substring(0, 5) === 'https') {
    pcol = 'wss://';
    u = u.substr(8);
  } else {
    pcol = 'ws://';
    if (u.substring(0, 4) === 'http') {
      u = u.substr(7);
    }
  }
  u = u.split('#')[0];
  return pcol + u + '/ws';
}

// The socket that the page's head opened, taken over once: its open and
// the messages it has had are acted on after the page's other start-up
// steps (which draw the player empty), in the order they came.
function adopt_early_socket() {
  var early = window.kelp_early_socket;
  window.kelp_early_socket = null;
  if (!early || early.closed) { return false; }
  var s = early.socket;
  socket = s;
  setTimeout(function () {
    s.onopen = on_socket_open;
    s.onmessage = on_socket_message;
    s.onclose = on_socket_close;
    if (early.closed) {
      on_socket_close.call(s);
    } else if (early.opened) {
      on_socket_open.call(s);
      for (var i = 0; i < early.messages.length; i++) { on_socket_message.call(s, early.messages[i]); }
    }
  }, 0);
  return true;
}

function webSocketConnect() {
  if (adopt_early_socket()) { return; }
  var Ws = (typeof MozWebSocket !== 'undefined') ? MozWebSocket : WebSocket;
  try {
    socket = new Ws(get_appropriate_ws_url());
  } catch (e) {
    console.log('websocket: ' + e);
    return;
  }
  socket.onopen = on_socket_open;
  socket.onmessage = on_socket_message;
  socket.onclose = on_socket_close;
}

function on_socket_open() {
  if (this !== socket) { return; }
  console.log('connected');
  connection_opened();
  notify('Connected to kelp', 'info');
  queue_asks = 0;
  // The output names first: their answer brings the "update_queue" of a
  // new connection, which the route's own queue listing, asked for next
  // and so built after it, then answers as well.
  send_command(commands.getOutputs());
  app.run();
  // The router binds "unload" as it starts; the page has pagehide instead.
  $(window).off('unload');
}

// After a lost connection the page tries again on its own timer; the cross
// of the "lost" notification tries at once.
var RECONNECT_MS = 6000;
var reconnect_timer = null;

function cancel_reconnect() {
  if (reconnect_timer !== null) {
    clearTimeout(reconnect_timer);
    reconnect_timer = null;
  }
}

function reconnect_now() {
  if (reconnect_timer === null) { return; }   // under way already
  cancel_reconnect();
  webSocketConnect();
}

function on_socket_close() {
  // Only the current socket retries; a replaced one has nothing to say.
  if (this !== socket) { return; }
  console.log('disconnected');
  connection_lost();
  // A NAS set-up whose start was not yet answered never will be.
  if (nas_setup && !nas_setup.started) { nas_setup.fail(); }
  cancel_reconnect();
  reconnect_timer = setTimeout(reconnect_now, RECONNECT_MS);
  var notice = notify('Connection to kelp lost, retrying ', 'danger');
  if (notice && notice.$ele) {
    notice.$ele.find('[data-notify="dismiss"]').off('click.reconnect').on('click.reconnect', reconnect_now);
  }
}

function on_socket_message(msg) {
  if (this !== socket) { return; }
  if (typeof msg.data !== 'string' || msg.data.length === 0) { return; }
  var obj;
  try {
    obj = JSON.parse(msg.data.replace(/\n/g, '\\n'));
  } catch (e) {
    return;
  }
  if (!obj || typeof obj !== 'object') { return; }
  message_text = msg.data;
  try {
    dispatch_message(obj);
  } finally {
    message_text = null;
  }
}

// The text of the server's message while its handler runs (null for one
// that a script hands to dispatch_message).
var message_text = null;

function stop_setting_spin() {
  $('#nav_links .setting-icon').removeClass('gly-spin');
}

function notify_and_stop_spin(text, type) {
  stop_setting_spin();
  notify(text, type);
}

// What the page does with each server message, by its "type"; a type not
// listed here is ignored. Listings are drawn only in the view they belong
// to: a late reply for a view left meanwhile is dropped. The page's global
// handlers are called by name, so that a user script may replace one.
var message_handlers = {
  state: function (obj) { mpd_state_arrived(); execState(obj); },
  song_change: function (obj) { execSongChange(obj); },
  outputnames: function (obj) { execOutputNames(obj); },
  outputs: function (obj) {
    if (JSON.stringify(obj) !== JSON.stringify(last_outputs)) { execOutputs(obj); }
  },
  queue: function (obj) {
    if (queue_asks > 0) { queue_asks--; }
    if (current_app !== 'queue' || queue_page_unchanged(obj, message_text)) { return; }
    // A changed page shown from its top is drawn as a new listing, which
    // comes a few rows a frame, rather than as one whole window at once:
    // the place kept is the same.
    if (document.getElementById('music-table').scrollTop === 0) { drawn_listing = null; }
    execQueue(obj);
    drawn_queue = message_text === null ? null : { text: message_text, key: listing_key(), routes: queue_routes };
  },
  browse: draw_library_listing,
  search: draw_library_listing,
  update_queue: function () {
    if (current_app !== 'queue') { return; }
    // A listing of this page asked for before this message came and not
    // yet answered shows what it reports: the server answers a page in
    // order, so that listing was built after the change was seen.
    if (queue_asks > 0 && queue_asked_offset === pagination && Date.now() - queue_asked_at < QUEUE_ASK_MS) { return; }
    ask_queue();
  },
  // MPD's absence is one banner; an error that answers a command is a
  // notification.
  disconnected: function () { mpd_unreachable('kelp lost connection to MPD'); },
  error: function (obj) {
    stop_setting_spin();
    if (nas_setup && obj.data === NAS_FAILURE) { nas_setup.fail(); }
    mpd_error(obj.data);
  },
  success: function (obj) { notify_and_stop_spin(obj.data, 'success'); },
  mpdhost: function (obj) { execMpdHost(obj); },
  nas_start: function (obj) {
    if (nas_setup) { nas_setup.started = true; }
    notify(obj.data, 'info');
  },
  update_start: function (obj) { execUpdate(obj); },
  plugin: function (obj) { execPlugin(obj); },
  dashboard: function (obj) { execDashboard(obj); }
};

// A queue change elsewhere in the queue (songs added at its end, say)
// brings the same page again: it is not drawn again if the table still
// shows that page's rows as they were drawn (no route ran since, no row was
// removed or moved here meanwhile, whose command MPD may have refused). A
// drawing still under way goes on.
var drawn_queue = null;   // the text of the page last drawn, its listing and route
var queue_routes = 0;     // queue routes run

function queue_page_unchanged(obj, text) {
  var d = drawn_queue;
  if (text === null || !d || d.text !== text || d.routes !== queue_routes ||
      d.key !== listing_key() || drawn_listing !== d.key) {
    return false;
  }
  var want = [];
  $.each(obj.data || [], function (i, group) {
    $.each(group.data || [], function (j, song) { want.push(String(song.id)); });
  });
  var body = document.getElementById('music-table');
  var n = 0;
  for (var tr = body.firstElementChild; tr; tr = tr.nextElementSibling) {
    if (!tr.hasAttribute('trackid')) { continue; }
    if (n >= want.length || tr.getAttribute('trackid') !== want[n]) { return false; }
    n++;
  }
  return n === want.length || body.hasAttribute('data-drawing');
}

// Either listing kind is drawn in either library view.
function draw_library_listing(obj) {
  if (current_app === 'browse' || current_app === 'search') { execBrowse(obj); }
}

function dispatch_message(obj) {
  // Only the table's own entries: a type such as "toString" is no handler.
  if (typeof obj.type === 'string' &&
      Object.prototype.hasOwnProperty.call(message_handlers, obj.type)) {
    message_handlers[obj.type](obj);
  }
}

/* ------------------------------------------------------------------ */
/* Routes                                                              */
/* ------------------------------------------------------------------ */

function reset_view() {
  $('#nav_links > li').removeClass('active');
  $('#music-table-pager .page-btn').addClass('hide');
  pagination = 0;
  browsepath = '';
}

// On a phone the breadcrumb and the cover buttons keep fixed places (the
// phone's style sheet): a slide there would move nothing and only restyle
// the page at every step of jQuery's timer while a listing is drawn.
function strip_slides() { return !on_phone(); }

function slide_cover_buttons(from, to) {
  var $group = $('#cover-btn-group').stop(true);
  if (strip_slides()) { $group.css('top', from).animate({ top: to }, 300); } else { $group.css('top', to); }
}

function hide_breadcrumb() {
  var $bc = $('#breadcrump').stop(true, true);
  if (strip_slides()) { $bc.animate({ top: '34px' }, 300).fadeOut(100); } else { $bc.css('top', '34px').hide(); }
  slide_cover_buttons('110px', '145px');
}

// A library location reached without the queue button (a page opened
// there, the browser's history) sets the button as if it had been used:
// its next click leads back to the queue.
function queue_button_to_library() {
  var $icon = $('#queue-icon');
  if (!$icon.hasClass('glyphicon-plus-sign')) { return; }
  $('#queue-button').attr('href', window.location.hash || '#/browse/0/');
  $icon.removeClass('glyphicon-plus-sign').addClass('glyphicon-list');
}

// Queue listings asked for on this connection and not yet answered, and
// the page and time of the last one. An answer that never comes (MPD gone)
// stops counting after the server's own time limit for MPD.
var queue_asks = 0;
var queue_asked_offset = -1;
var queue_asked_at = 0;
var QUEUE_ASK_MS = 6000;

function ask_queue() {
  if (!socket || socket.readyState !== 1) { return; }
  queue_asks++;
  queue_asked_offset = pagination;
  queue_asked_at = Date.now();
  send_command(commands.getQueue(pagination));
}

function queue_route(offset) {
  queue_routes++;
  reset_view();
  pagination = offset;
  current_app = 'queue';
  hide_breadcrumb();
  ask_queue();
}

function browse_route(offset, path) {
  reset_view();
  browsepath = path;
  pagination = offset;
  current_app = 'browse';
  queue_button_to_library();
  draw_breadcrumb();
}

// Search results have no pages and no place in the directory tree: the
// pager and the breadcrumb of an earlier listing go.
function search_route(command) {
  current_app = 'search';
  $('#music-table-pager .page-btn').addClass('hide');
  if ($('#breadcrump').is(':visible')) { hide_breadcrumb(); }
  queue_button_to_library();
  send_command(command);
}

app = $.sammy(function () {
  this.get(/#\/(\d+)/, function () {
    queue_route(parseInt(this.params.splat[0], 10));
  });
  this.get(/#\/browse\/(\d+)\/(.*)/, function () {
    browse_route(parseInt(this.params.splat[0], 10), this.params.splat[1]);
  });
  this.get(/#\/search\/(.*)/, function () {
    search_route(commands.search(this.params.splat[0]));
  });
  this.get('/', function (context) {
    context.redirect('#/0');
  });
  this.get(/#\/search2\/(\d+)\/(.*)/, function () {
    search_route(commands.search2(this.params.splat[0], this.params.splat[1]));
  });
});

/* ------------------------------------------------------------------ */
/* Player view                                                         */
/* ------------------------------------------------------------------ */

/*
 * The player is set from every state push, once a second, mostly to what
 * it shows already: these helpers touch an element only where it differs,
 * since a class or text written again costs the browser a style or layout
 * pass over it, and on a phone drawing a listing meanwhile that adds up.
 */

// Adds or removes one class on each element, where it differs.
function set_class($els, cls, on) {
  $els.each(function () {
    if ($(this).hasClass(cls) !== on) { $(this).toggleClass(cls, on); }
  });
  return $els;
}

// Gives each element the one class `want` of the classes `all`.
function pick_class($els, all, want) {
  for (var i = 0; i < all.length; i++) { set_class($els, all[i], all[i] === want); }
  return $els;
}

// Sets each element's text where it differs; a text that stands alone is
// changed in place.
function set_text($els, text) {
  text = String(text);
  $els.each(function () {
    if (this.textContent === text) { return; }
    var t = this.firstChild;
    if (t && t.nodeType === 3 && t === this.lastChild && text !== '') {
      t.nodeValue = text;
    } else {
      $(this).text(text);
    }
  });
  return $els;
}

function updatePlayIcon(state) {
  pick_class(carousel_all('.play-icon'), ['glyphicon-play', 'glyphicon-pause'],
             state === 2 ? 'glyphicon-pause' : 'glyphicon-play');
  pick_class($('#track-icon'), ['glyphicon-play', 'glyphicon-pause', 'glyphicon-stop'],
             state === 1 ? 'glyphicon-stop' : state === 2 ? 'glyphicon-play' : 'glyphicon-pause');
  set_class($('.glyphicon-headphones'), 'gly-head', state === 2);
}

function updateVolumeIcon(volume) {
  pick_class($('#volume-icon'), ['glyphicon-volume-off', 'glyphicon-volume-up', 'glyphicon-volume-down'],
             volume === 0 ? 'glyphicon-volume-off' : volume < 50 ? 'glyphicon-volume-down' : 'glyphicon-volume-up');
}

function set_cover(background) {
  carousel_all('.cover-art').css('background-image', background);
}

// This runs at every state push: a table that already marks the song's row
// (or, with no row added or removed since the last search, has none for
// it) is left as it is. The browser keeps the "active" elements' list up
// to date, and the rows added or removed are watched.
var active_elements = null;
var table_watch = null;
var rows_changed = true;
var absent_songid = null;   // searched for in vain since the rows last changed

function highlight_current_row(songid) {
  var body = document.getElementById('music-table');
  var id = songid === undefined || songid === null ? null : String(songid);
  if (!table_watch && window.MutationObserver) {
    table_watch = new MutationObserver(function () { rows_changed = true; });
    table_watch.observe(body, { childList: true });
    active_elements = body.getElementsByClassName('active');
  }
  if (!table_watch || table_watch.takeRecords().length) { rows_changed = true; }
  if (active_elements) {
    var marked = [];
    for (var i = 0; i < active_elements.length; i++) {
      if (active_elements[i].parentNode === body) { marked.push(active_elements[i]); }
    }
    if (id === null ? marked.length === 0
      : marked.length === 1 ? marked[0].getAttribute('trackid') === id && marked[0].style.fontWeight === 'bold'
        : marked.length === 0 && !rows_changed && absent_songid === id) {
      return;
    }
  }
  rows_changed = false;
  absent_songid = null;
  $('#music-table > tr.active').removeClass('active').css('font-weight', '');
  if (id === null) { return; }
  var $row = $('#music-table > tr[trackid="' + id.replace(/["\\]/g, '') + '"]')
    .addClass('active').css('font-weight', 'bold');
  if ($row.length === 0) { absent_songid = id; }
}

// The same among rows just added (a later slice of a listing), without a
// search through the whole table.
function mark_current_row(rows) {
  var songid = current_song.currentSongId;
  if (songid === undefined || songid === null) { return; }
  for (var i = 0; i < rows.length; i++) {
    if (rows[i].getAttribute('trackid') === String(songid)) {
      $(rows[i]).addClass('active').css('font-weight', 'bold');
    }
  }
}

// MPD without a mixer (a DAC at its fixed level) reports the volume -1:
// the volume controls are then greyed and send nothing, which MPD could
// only refuse.
var volume_fixed = false;

function show_volume_fixed(fixed) {
  if (fixed === volume_fixed) { return; }
  volume_fixed = fixed;
  var usable = !fixed && (typeof player_is_enabled === 'undefined' || player_is_enabled);
  $('body').toggleClass('no-volume', fixed);
  $('.volumeslider .slider-knob, .volume-cell')
    .attr('aria-disabled', String(!usable)).attr('tabindex', usable ? '0' : '-1');
}

function execState(obj) {
  var d = obj.data || {};
  updatePlayIcon(d.state);
  updateVolumeIcon(d.volume);
  show_volume_fixed(Number(d.volume) < 0);
  $('#nav_links .volumeslider').slider(d.volume);
  set_text($('#nav_links .volumeslider .progress-bar'), d.volume + '%');

  if (last_state !== undefined && JSON.stringify(obj) === JSON.stringify(last_state)) {
    return;
  }

  current_song.totalTime = d.totalTime;
  current_song.currentSongId = d.currentsongid;

  var elapsed = Number(d.elapsedTime) || 0;
  var total = Number(d.totalTime) || 0;
  var em = Math.floor(elapsed / 60), es = elapsed - em * 60;
  var tm = Math.floor(total / 60), ts = total - tm * 60;
  set_text(carousel_all('.counter'), em + ':' + (es < 10 ? '0' : '') + es + ' / ' +
                                     tm + ':' + (ts < 10 ? '0' : '') + ts);

  var progress;
  if (em === 0 && es === 0 && tm === 0 && ts === 0) {
    progress = 0;
    if (carousel_all('.currenttrack').text() !== '') {
      carousel_all('.album').text('');
      carousel_all('.artist').text('');
      carousel_all('.currenttrack').text('');
      set_cover('url(/assets/no-image0.jpg)');
    }
  } else {
    // A stream has no length: the infinite ratio fills the bar.
    progress = Math.floor(100 * elapsed / total);
  }
  carousel_all('.seekbar').slider(progress);

  highlight_current_row(d.currentsongid);

  set_class($('#btnrandom'), 'active', !!d.random);
  set_class($('#btnconsume'), 'active', !!d.consume);
  set_class($('#btnsingle'), 'active', !!d.single);
  set_class($('#btncrossfade'), 'active', !!d.crossfade);
  set_class($('#btnrepeat'), 'active', !!d.repeat);

  last_state = obj;
}

// The cover is the first of these pictures that exists: a picture the
// device places in RAM, the song's own picture as MPD finds it (embedded or
// the cover file of its directory; streams have none), folder pictures
// next to the music file, a picture named after artist and album, the
// album-art service's, a placeholder.
function cover_layers(uri, artist, album, service_url, n) {
  var parts = String(uri).split('/');
  parts.pop();
  var dir = '/' + $.map(parts, css_url_component).join('/') + (parts.length ? '/' : '');
  var layers = ['url(/RAM/cover-art.jpg?ver=' + Date.now() + ')'];
  if (String(uri).indexOf('http') !== 0) {
    layers.push('url(/albumart?uri=' + css_url_component(String(uri)) + ')');
  }
  layers.push('url(' + dir + 'folder.jpg)', 'url(' + dir + 'Folder.jpg)');
  if (typeof artist === 'string' && typeof album === 'string') {
    layers.push('url(' + dir + css_url_component(artist) + '%20-%20' + css_url_component(album) + '.jpg)');
  }
  if (service_url) {
    layers.push('url(' + String(service_url).replace(/[()'"\\\s]/g, function (c) {
      return encodeURIComponent(c).replace(/\(/g, '%28').replace(/\)/g, '%29').replace(/'/g, '%27');
    }) + ')');
  }
  layers.push('url(/assets/no-image' + n + '.jpg)');
  return layers.join(', ');
}

function execSongChange(obj) {
  var d = obj.data || {};
  var title = String(d.title === undefined ? '' : d.title);
  // The title fades in as an animation of the compositor's (two names, so
  // that the next song starts it again): one driven from script would
  // restyle and lay out the page in each of its frames.
  var $title = carousel_all('.currenttrack');
  var fade = $title.first().hasClass('title-in-a') ? 'title-in-b' : 'title-in-a';
  set_text($title, ' ' + title).removeClass('title-in-a title-in-b').addClass(fade);

  var note = '<h4><b>' + escape_html(title) + '</b></h4>';
  var seq = ++cover_request_seq;
  if (d.uri) {
    var n = Math.random() < 0.5 ? 0 : 1;
    if (String(d.uri).indexOf('http') === 0) {
      set_cover('url(/assets/no-image' + n + '.jpg)');
    } else {
      cover_art_url(d.artist, d.album, 'mega', function (error, url) {
        if (seq !== cover_request_seq) { return; }
        set_cover(cover_layers(d.uri, d.artist, d.album, url, n));
      });
    }
  }
  set_text(carousel_all('.album'), d.album ? d.album : '');
  set_text(carousel_all('.artist'), d.artist ? d.artist : '');
  if (d.album) { note += escape_html(d.album) + '<br>'; }
  if (d.artist) { note += escape_html(d.artist) + '<br>'; }
  // The notification costs a few tens of milliseconds of layout: it
  // follows the new title rather than holding it back.
  if (song_change_notices) { setTimeout(function () { notify_html(note, 'info'); }, 0); }
}

function execOutputNames(obj) {
  var $block = $('#btn-outputs-block');
  $block.find('button').remove();
  $.each(obj.data || {}, function (id, name) {
    var $btn = $('<button type="button" class="btn btn-default"></button>')
      .attr('id', 'btnoutput' + id)
      .append('<span class="glyphicon glyphicon-volume-up"></span>')
      .append(document.createTextNode(' ' + name));
    $btn.on('click', function () { toggleoutput(this, id); });
    $block.append($btn);
  });
  last_outputs = '';
}

function execOutputs(obj) {
  $.each(obj.data || {}, function (id, enabled) {
    $('#btnoutput' + id).toggleClass('active', !!enabled);
  });
  last_outputs = obj;
}

function toggleoutput(button, id) {
  send_command(commands.toggleOutput(id, toggled_flag($(button))));
}

function clickPlay() {
  if ($('#track-icon').hasClass('glyphicon-play')) {
    send_command(commands.setPause());
  } else {
    send_command(commands.setPlay());
  }
}

// The volume shown in the first volume bar's text ("40%"), or NaN before
// the first state message.
function shown_volume() {
  return parseInt($('#nav_links .volumeslider .progress-bar').first().text(), 10);
}

function show_volume(v) {
  $('#nav_links .volumeslider .progress-bar').text(v + '%');
  return v;
}

function volume_plus(step) {
  var v = shown_volume();
  if (isNaN(v) || volume_fixed) { return NaN; }
  v += step;
  return show_volume(v >= 100 ? 100 : v);
}

function volume_minus(step) {
  var v = shown_volume();
  if (isNaN(v) || volume_fixed) { return NaN; }
  v -= step;
  return show_volume(v <= 0 ? 0 : v);
}

function send_volume(v) {
  if (!isNaN(v) && !volume_fixed) { send_command(commands.setVolume(v)); }
}

// The flag a toggle sends: 0 switches off what its button marks "active",
// 1 switches on what it does not.
function toggled_flag($button) {
  return $button.hasClass('active') ? 0 : 1;
}

function toggle_command(builder, $button) {
  send_command(builder(toggled_flag($button)));
}

// The header keeps its columns over the body's, whatever room the body's
// scroll bar takes on this browser.
function fit_table_header() {
  var body = document.getElementById('music-table');
  $('#salamisandwich > thead').css('padding-right', (body.offsetWidth - body.clientWidth) + 'px');
}

function resize() {
  var h = document.documentElement.clientHeight;
  $('#music-table').height(h - 325);
  fit_table_header();
  if (h < 580) {
    $('#player-buttonset').css({ 'margin-top': '-50px', 'margin-bottom': '30px', opacity: 0.9 });
  } else {
    $('#player-buttonset').css({ 'margin-top': '20px', 'margin-bottom': '10px', opacity: 1 });
  }
}

/* ------------------------------------------------------------------ */
/* Queue, browse and search views                                      */
/* ------------------------------------------------------------------ */

/*
 * Rows are built with the DOM's own calls and drawn in slices, one a frame,
 * so that no task holds a phone's main thread for long: a new listing's top
 * rows (those on screen and the next few windows, which the browser lays
 * out whole) five at a time, the rest, which cost little until scrolled
 * near (content-visibility), in tasks of at most 50 rows or 12 ms. The
 * rows' clicks are handled once, on the table body (bind_table_controls).
 * Each slice is announced with the event "rows-drawn" on #music-table,
 * given the slice's rows, the listing message and whether it is the
 * listing's first slice, for scripts that add to the rows.
 */

var FIRST_SLICE = 30;      // more rows than the tallest window shows
var ROW_SLICE = 50;
var NEAR_SLICE = 3;        // rows a frame in and near the window
var NEAR_WINDOWS = 3.5;    // how far that goes, in windows from the top
var SLICE_MS = 12;         // a later slice's share of a phone's frame
var draw_seq = 0;          // a newer listing stops the slices of an older one
var drawn_listing = null;  // which listing the table shows

function now_ms() {
  return window.performance && performance.now ? performance.now() : Date.now();
}

// What the table shows: a route's listing is new when this changes.
function listing_key() {
  return [current_app, pagination, browsepath, current_app === 'search' ? window.location.hash : ''].join('|');
}

function cell(cls, text) {
  var td = document.createElement('td');
  td.className = cls;
  if (text !== undefined && text !== null) { td.textContent = String(text); }
  return td;
}

function glyph(icon) {
  var span = document.createElement('span');
  span.className = 'glyphicon ' + icon;
  span.setAttribute('aria-hidden', 'true');
  return span;
}

// The title cell; `sub` (artist, and album in search results) is shown
// under the title on a phone, where the artist column is hidden.
function title_cell(title, sub) {
  var td = cell('col-title', title);
  if (sub) { td.setAttribute('data-sub', sub); }
  return td;
}

function row_cell(cls) {
  return $('<td></td>').addClass(cls);
}

// The icon link at the end of a row; label names it for a screen reader.
function action_link(icon, label, href) {
  return $(action_el(icon, label, href));
}

function action_el(icon, label, href) {
  var a = document.createElement('a');
  a.className = 'row-action';
  a.setAttribute('role', 'button');
  a.setAttribute('aria-label', label);
  if (href) { a.setAttribute('href', href); } else { a.setAttribute('tabindex', '0'); }
  a.appendChild(glyph(icon));
  return a;
}

// A row of a listing drawn here; the table body handles its clicks.
function row(cls, cells) {
  var tr = document.createElement('tr');
  if (cls) { tr.className = cls; }
  tr.setAttribute('data-listing', '');
  for (var i = 0; i < cells.length; i++) { tr.appendChild(cells[i]); }
  return tr;
}

function queue_song_row(song, r, album) {
  var tr = row('', [
    cell('col-icon text-center', Number(song.pos) + 1),
    title_cell(song.title, song.artist),
    cell('col-artist hidden-xs', song.artist),
    cell('col-duration', format_time(song.duration)),
    cell('col-action')]);
  tr.lastChild.appendChild(action_el('glyphicon-trash', 'Remove ' + song.title + ' from the queue', '#/'));
  tr.setAttribute('tabindex', '0');
  tr.setAttribute('sid', r);
  tr.setAttribute('trackid', song.id);
  if (album !== undefined) { tr.setAttribute('data-album', album); }
  return tr;
}

function outAlbumHeader(album, first, end) {
  var toggle = document.createElement('a');
  toggle.className = 'album-toggle';
  toggle.setAttribute('role', 'button');
  toggle.setAttribute('tabindex', '0');
  toggle.setAttribute('aria-expanded', 'true');
  toggle.setAttribute('aria-label', 'Show or hide the songs of ' + album);
  var arrow = glyph('glyphicon-circle-arrow-up');
  arrow.id = first + '-' + end;
  toggle.appendChild(arrow);
  var name = document.createElement('i');
  name.textContent = album === undefined || album === null ? '' : String(album);
  var tr = row('alb-text', [cell('col-icon text-center'), cell('col-title'), cell('col-artist hidden-xs'),
                            cell('col-duration'), cell('col-action')]);
  tr.children[0].appendChild(toggle);
  tr.children[1].appendChild(name);
  tr.children[4].appendChild(action_el('glyphicon-trash', 'Remove the album ' + album + ' from the queue'));
  tr.setAttribute('data-first', first);
  tr.setAttribute('data-end', end);
  return $(tr);
}

function albumToggle(link) {
  var $icon = $(link).is('.glyphicon') ? $(link) : $(link).find('.glyphicon');
  var bounds = String($icon.attr('id')).split('-');
  var first = parseInt(bounds[0], 10), end = parseInt(bounds[1], 10);
  var collapse = $icon.hasClass('glyphicon-circle-arrow-up');
  $icon.toggleClass('glyphicon-circle-arrow-up', !collapse)
       .toggleClass('glyphicon-circle-arrow-down', collapse);
  $icon.closest('.album-toggle').attr('aria-expanded', String(!collapse));
  $('#music-table > tr[sid]').each(function () {
    var sid = parseInt($(this).attr('sid'), 10);
    if (sid >= first && sid < end) { $(this).toggle(!collapse); }
  });
  place_near_rows(document.getElementById('music-table'));
}

// One slice per frame, so that each frame lays out only a slice's rows; a
// hidden page, which draws no frames, goes on by timer.
function next_frame(fn) {
  if (document.hidden || !window.requestAnimationFrame) {
    setTimeout(fn, 50);
  } else {
    window.requestAnimationFrame(function () { setTimeout(fn, 0); });
  }
}

// The body fades in over 180 ms, as an animation of the compositor's: a
// fade driven from the page's script would restyle every row each frame.
// Any fade still under way ends at once (a hidden body cannot be scrolled
// to its top).
function fade_in_rows() {
  var $body = $('#music-table').stop(true, true).show();
  var next = $body.hasClass('fade-in-a') ? 'fade-in-b' : 'fade-in-a';
  $body.removeClass('fade-in-a fade-in-b').addClass(next);
}

// Empties the table body at once; the data that scripts may have attached
// to the old rows' elements is let go in later slices.
function clear_rows(body) {
  var rows = Array.prototype.slice.call(body.children);
  body.textContent = '';
  var release = function () {
    var some = rows.splice(0, 50);
    for (var i = 0; i < some.length; i++) {
      $.cleanData(some[i].getElementsByTagName('*'));
      $.cleanData([some[i]]);
    }
    if (rows.length) { setTimeout(release, 0); }
  };
  if (rows.length) { setTimeout(release, 0); }
}

var phone_width = window.matchMedia ? matchMedia('(max-width: 767px)') : null;

function on_phone() { return !!(phone_width && phone_width.matches); }

// How many rows the table's window holds at most, from the height that
// resize() gave it (read without a layout): a row is 48 px high on a
// phone, 30 px or more elsewhere.
function window_rows(body) {
  var h = parseInt(body.style.height, 10) || window.innerHeight - 200;
  var row_px = on_phone() ? 48 : 30;
  return Math.max(8, Math.min(FIRST_SLICE, Math.ceil(h / row_px) + 1));
}

// On a phone, rows more than FAR_WINDOWS windows away from the table's
// window are left out of the browser's frames altogether (data-far:
// content-visibility hidden, in the phone style sheet). The browser skips
// rows off screen by itself (content-visibility auto), but it checks every
// such row against the window at each frame, and on a 500-row page that
// check and the frame's walk over the rows cost a phone more than the
// rows it draws. The rows stay in the table, whole, for scripts and the
// filter; scrolling brings the rows near before the frame that shows them.
// Where rows of the listing are hidden (a folded album group, a filter),
// their places no longer follow from their order, and no row is far.
var FAR_WINDOWS = 2;
var near_rows = { from: 0, to: Infinity };   // rows [from, to) are drawn

function rows_hidden_here(body) {
  return !!$('#title-filter').val() || body.querySelector('.glyphicon-circle-arrow-down') !== null;
}

function keep_far(tr, far) {
  if (tr.hasAttribute('data-far') === far) { return; }
  if (far) { tr.setAttribute('data-far', ''); } else { tr.removeAttribute('data-far'); }
}

// Marks the rows from index `first` on as near or far.
function mark_far_rows(body, first) {
  var rows = body.children;
  for (var i = first || 0; i < rows.length; i++) {
    keep_far(rows[i], i < near_rows.from || i >= near_rows.to);
  }
}

// The near rows around the window. The row at the window's top follows
// from the rows' mean height, measured in scroll events, where the layout
// is done already.
var mean_row_px = 49;

function window_top_row(body) {
  return Math.floor(body.scrollTop / mean_row_px);
}

function place_near_rows(body) {
  if (!on_phone() || rows_hidden_here(body)) {
    near_rows = { from: 0, to: Infinity };
  } else {
    var w = window_rows(body);
    var top = window_top_row(body);
    near_rows = { from: Math.max(0, top - FAR_WINDOWS * w), to: top + w + FAR_WINDOWS * w };
  }
  mark_far_rows(body, 0);
}

// The near rows move once the window comes within half of FAR_WINDOWS of
// their edge.
function on_table_scroll() {
  var body = this;
  if (near_rows.to === Infinity || !body.children.length) { return; }
  mean_row_px = body.scrollHeight / body.children.length;
  var w = window_rows(body);
  var top = window_top_row(body);
  var slack = FAR_WINDOWS * w / 2;
  if ((near_rows.from === 0 || top - near_rows.from >= slack) && near_rows.to - (top + w) >= slack) { return; }
  place_near_rows(body);
}

// Draws `items` into the table, build(item) giving each one's row. A new
// listing starts at its top, or at the row `reveal` names (the folder just
// left, on the way back up); the same listing drawn again keeps its place.
// Rows up to the one needed on screen go in at once, the rest in slices.
function draw_rows(items, build, obj, reveal, before_rows, same) {
  var body = document.getElementById('music-table');
  var key = listing_key();
  // Drawn again over its own rows, or over another view's (a script's own
  // table, which counts as new).
  var fresh = key !== drawn_listing || body.querySelector('tr[data-listing]') === null;
  drawn_listing = key;
  var seq = ++draw_seq;
  if (same && !fresh && reveal < 0 && !before_rows && rows_can_stay(body)) {
    update_rows(body, items, build, obj, same, seq);
    return null;
  }
  var keep = fresh ? 0 : body.scrollTop;
  var first = window_rows(body);
  if (!fresh && body.children.length > 0) {
    var row_px = body.scrollHeight / body.children.length;
    first = Math.max(first, Math.ceil((keep + body.clientHeight) / row_px) + 10);
  }
  // A new listing shown from its top comes a few rows a frame while the
  // rows are in or near the window, where the browser lays each one out
  // whole with its buttons; further down a row costs little until it is
  // scrolled near (content-visibility), and bigger slices follow.
  var near = fresh && reveal < 0 ? Math.ceil(first * NEAR_WINDOWS) : 0;
  if (near) { first = NEAR_SLICE; }
  if (reveal >= 0) { first = Math.max(first, reveal + FIRST_SLICE); }
  clear_rows(body);
  near_rows = { from: 0, to: Infinity };
  if (before_rows) { before_rows(); }
  var at = 0;
  // A later slice ends after n rows or once it has taken SLICE_MS; the
  // first one holds what the window shows.
  var slice = function (n, whole) {
    var frag = document.createDocumentFragment();
    var added = [];
    var until = whole ? Infinity : now_ms() + SLICE_MS;
    for (var end = Math.min(items.length, at + n); at < end && (at % 4 !== 0 || now_ms() < until); at++) {
      var tr = build(items[at]);
      if (same) { name_row(tr, same.key(items[at]), same.sig(items[at])); }
      added.push(tr);
      frag.appendChild(tr);
    }
    var first_added = body.children.length;
    body.appendChild(frag);
    mark_far_rows(body, first_added);
    if (whole) {
      highlight_current_row(current_song.currentSongId);
    } else {
      mark_current_row(added);
    }
    $(body).trigger('rows-drawn', [$(added), obj, added_first]);
    added_first = false;
  };
  var added_first = true;
  slice(first, true);
  fit_table_header();
  body.scrollTop = keep;
  place_near_rows(body);
  slice_by_frame(body, seq, function () { slice(at < near ? NEAR_SLICE : ROW_SLICE); },
                 function () { return at >= items.length; });
  return body.children[reveal] || null;
}

// Runs `slice` once a frame until `finished()`; a newer listing stops it.
// The table is marked while slices are still to come, for scripts that
// read the rows.
function slice_by_frame(body, seq, slice, finished) {
  var done = function () { if (seq === draw_seq) { body.removeAttribute('data-drawing'); } };
  var more = function () {
    if (seq !== draw_seq) { return; }
    slice();
    if (finished()) { done(); } else { next_frame(more); }
  };
  if (finished()) {
    done();
  } else {
    body.setAttribute('data-drawing', '');
    next_frame(more);
  }
}

// A page drawn again where the user is (a queue change while the table is
// scrolled down) keeps the rows that still show the same entry. Built
// anew, every row from the page's top to the window's bottom would come in
// one task, and the frame after it would lay out anew all the rows on
// screen. `same` says of an entry which it is (key), what its row shows
// apart from its place in the page (sig), and sets that place on a row
// kept (place).
function name_row(tr, key, sig) {
  tr.kelp_key = key;
  tr.kelp_sig = sig;
}

// Rows stay where the page has nothing of its own on them: no folded
// album group, no filter, no row waiting for the focus after a move.
function rows_can_stay(body) {
  return !rows_hidden_here(body) &&
         !window.refocus_trackid && body.firstElementChild !== null &&
         body.firstElementChild.kelp_key !== undefined;
}

// Walks the new entries and the table's rows together: a row that shows the
// entry at its place stays (its place set again), a row of an entry that is
// gone or already placed goes, an entry without its row gets a new one.
// The first window's worth is done at once, the rest a slice a frame.
function update_rows(body, items, build, obj, same, seq) {
  var wanted = {};
  for (var i = 0; i < items.length; i++) { wanted[same.key(items[i])] = true; }
  var placed = {};
  var cursor = body.firstElementChild;
  var at = 0;
  var drop = function (tr) {
    var next = tr.nextElementSibling;
    $(tr).remove();
    return next;
  };
  var step = function (n) {
    var added = [];
    for (var end = Math.min(items.length, at + n); at < end; at++) {
      var item = items[at];
      var k = same.key(item);
      var sig = same.sig(item);
      while (cursor && (!wanted[cursor.kelp_key] || placed[cursor.kelp_key])) { cursor = drop(cursor); }
      placed[k] = true;
      if (cursor && cursor.kelp_key === k && cursor.kelp_sig === sig) {
        same.place(cursor, item);
        cursor = cursor.nextElementSibling;
        continue;
      }
      var tr = build(item);
      name_row(tr, k, sig);
      body.insertBefore(tr, cursor);
      added.push(tr);
      if (cursor && cursor.kelp_key === k) { cursor = drop(cursor); }
    }
    if (at === items.length) {
      while (cursor) { cursor = drop(cursor); }
    }
    mark_far_rows(body, 0);
    mark_current_row(added);
    // Each new row on its own: the buttons' watch takes a slice's rows as
    // the table's last ones.
    for (var j = 0; j < added.length; j++) { $(body).trigger('rows-drawn', [$(added[j]), obj, false]); }
  };
  var row_px = body.scrollHeight / Math.max(1, body.children.length);
  step(Math.max(window_rows(body), Math.ceil((body.scrollTop + body.clientHeight) / row_px) + 10));
  highlight_current_row(current_song.currentSongId);
  slice_by_frame(body, seq, function () { step(ROW_SLICE); }, function () { return at >= items.length; });
}

// A queue row is its song (an album header, its group); a song row's
// place is its position in the queue and in the page.
var queue_rows_same = {
  key: function (item) {
    return item.song ? 's' + item.song.id : 'a' + JSON.stringify([item.album, item.first, item.end]);
  },
  sig: function (item) {
    var s = item.song;
    return s ? JSON.stringify([s.title, s.artist, s.duration, item.album]) : '';
  },
  place: function (tr, item) {
    if (!item.song) { return; }
    var pos = String(Number(item.song.pos) + 1);
    if (tr.firstChild.textContent !== pos) { tr.firstChild.textContent = pos; }
    if (tr.getAttribute('sid') !== String(item.r)) { tr.setAttribute('sid', item.r); }
  }
};

function execQueue(obj) {
  var items = [];
  var r = 0;
  var last_song = null;
  $.each(obj.data || [], function (i, group) {
    var songs = group.data || [];
    items.push({ album: group.album, first: r, end: r + songs.length });
    $.each(songs, function (j, song) {
      items.push({ song: song, r: r, album: group.album });
      last_song = song;
      r++;
    });
  });
  // The number column is as wide as the page's longest queue position.
  pos_column_digits(last_song === null ? 1 : String(Number(last_song.pos) + 1).length);
  draw_rows(items, function (item) {
    return item.song ? queue_song_row(item.song, item.r, item.album) : outAlbumHeader(item.album, item.first, item.end)[0];
  }, obj, -1, undefined, queue_rows_same);

  if (last_song !== null) {
    // A page cut short, or a full page that ends the queue (-1), says where
    // the next page starts.
    var said = obj.next !== undefined;
    next_pagination = said ? Number(obj.next) : pagination + MAX_ELEMENTS_PER_PAGE;
    if (said ? next_pagination > pagination : Number(last_song.pos) + 1 >= pagination + MAX_ELEMENTS_PER_PAGE) {
      $('#next').removeClass('hide');
    }
    if (pagination > 0) { $('#prev').removeClass('hide'); }
  }
}

// The album headers after $header stand for queue positions `count` lower
// once rows before them have gone.
function shift_album_bounds($header, count) {
  $header.nextAll('tr.alb-text').each(function () {
    this.setAttribute('data-first', Number(this.getAttribute('data-first')) - count);
    this.setAttribute('data-end', Number(this.getAttribute('data-end')) - count);
  });
}

// Clicks on the queue's rows: a song plays, its trash link removes it (the
// link then leads to the first queue page, whose listing shows the true
// queue), an album header's arrow folds its songs, its trash link removes
// them all.
function queue_table_click(e, tr) {
  var $tr = $(tr);
  var action = $(e.target).closest('.row-action, .album-toggle', tr)[0];
  if ($tr.hasClass('alb-text')) {
    if (!action) { return; }
    e.preventDefault();
    if ($(action).hasClass('album-toggle')) {
      albumToggle(action);
    } else {
      var first = Number($tr.attr('data-first')), end = Number($tr.attr('data-end'));
      send_command(commands.rmRange(first + pagination, end + pagination));
      // The group goes at once, so that another header's trash clicked
      // before the new listing comes removes the positions it shows; the
      // listing asked for next shows the true queue also when MPD refused.
      $tr.nextUntil('tr.alb-text').remove();
      shift_album_bounds($tr, end - first);
      $tr.remove();
      ask_queue();
    }
    return;
  }
  if (action) {
    send_command(commands.rmTrack($tr.attr('trackid')));
    var $header = $tr.prevAll('tr.alb-text').first();
    $header.attr('data-end', Number($header.attr('data-end')) - 1);
    shift_album_bounds($header, 1);
    $tr.remove();
    return;
  }
  $('#music-table > tr.active').removeClass('active');
  send_command(commands.playTrack($tr.attr('trackid')));
  $tr.addClass('active');
}

function library_row(cls, path, icon, label) {
  var name = document.createElement('a');
  name.className = 'entry-name';
  name.textContent = label;
  var tr = row(cls, [cell('col-icon text-center'), cell('col-title'), cell('col-artist hidden-xs'),
                     cell('col-duration'), cell('col-action')]);
  tr.children[0].appendChild(glyph(icon));
  tr.children[1].appendChild(name);
  return with_plus_link(tr, path);
}

// A song of an album entry (album given, "" included) shows artist and
// album on its second line and is found by the filter under its album.
function library_song_row(song, album) {
  var artist = cell('col-artist hidden-xs', song.artist);
  var sub = album === undefined ? song.artist
    : [artist.textContent, album].filter(function (t) { return t; }).join(' \u00b7 ');
  var tr = row('song', [cell('col-icon text-center'), title_cell(song.title, sub), artist,
                        cell('col-duration', format_time(song.duration)), cell('col-action')]);
  tr.firstChild.appendChild(glyph('glyphicon-music'));
  if (album !== undefined) { tr.setAttribute('data-album', album); }
  return with_plus_link(tr, song.uri);
}

function with_plus_link(tr, path) {
  tr.setAttribute('tabindex', '0');
  tr.setAttribute('uri', encode_uri(path));
  tr.lastChild.appendChild(action_el('glyphicon-plus', 'Add ' + tr.children[1].textContent + ' to the queue'));
  return tr;
}

function too_many_results_row() {
  var tr = row('too-many', [cell('col-icon text-center'),
                            cell('col-title', 'Too many results, please refine your search!'),
                            cell('col-artist hidden-xs'), cell('col-duration'), cell('col-action')]);
  tr.firstChild.appendChild(glyph('glyphicon-remove'));
  return tr;
}

function row_title($tr) {
  return $tr.children('td').eq(1).text();
}

// Adds the row's song, directory or playlist to the queue.
function add_row_to_queue($tr, notice) {
  var path = decode_uri($tr.attr('uri'));
  if ($tr.hasClass('plist')) {
    send_command(commands.addPlaylist(path));
  } else {
    send_command(commands.addTrack(path));
  }
  notify(notice);
}

function library_row_click() {
  var $tr = $(this);
  if ($tr.hasClass('dir')) {
    pagination = 0;
    browsepath = $tr.attr('uri');
    app.setLocation('#/browse/0/' + location_path(browsepath));
  } else if ($tr.hasClass('song')) {
    add_row_to_queue($tr, row_title($tr) + ' added');
  } else if ($tr.hasClass('plist')) {
    add_row_to_queue($tr, 'Playlist ' + row_title($tr) + ' added');
  }
}

// A click on a library row, or on its plus link, which does not reach the row.
function library_table_click(e, tr) {
  var $tr = $(tr);
  if ($(e.target).closest('.row-action', tr).length) {
    e.preventDefault();
    add_row_to_queue($tr, row_title($tr) + ' added');
    return;
  }
  library_row_click.call(tr);
}

function music_table_click(e) {
  var tr = this;
  if (tr.parentNode !== document.getElementById('music-table')) { return; }
  if (tr.hasAttribute('trackid') || $(tr).hasClass('alb-text')) {
    queue_table_click(e, tr);
  } else if ($(tr).is('.dir, .plist, .song')) {
    library_table_click(e, tr);
  }
}

function pos_column_digits(n) {
  document.getElementById('salamisandwich').style.setProperty('--pos-digits', String(Math.max(2, n)));
}

function execBrowse(obj) {
  pos_column_digits(2);
  var items = [];
  var reveal = -1;
  $.each(obj.data || [], function (i, entry) {
    switch (entry && entry.type) {
      case 'directory':
        if (backhome !== '' && encode_uri(entry.dir) === backhome) { reveal = items.length; }
        items.push({ cls: 'dir', path: entry.dir, icon: 'glyphicon-folder-open' });
        break;
      case 'playlist':
        items.push({ cls: 'plist', path: entry.plist, icon: 'glyphicon-list' });
        break;
      case 'album':
        $.each(entry.data || [], function (j, song) {
          items.push({ song: song, album: entry.album });
        });
        break;
      case 'song':
        items.push({ song: entry });
        break;
      case 'wrap':
        console.log('execBrowse #next show check');
        if (current_app === 'browse') {
          next_pagination = Number(entry.count);
          $('#next').removeClass('hide');
        } else if (current_app === 'search') {
          items.unshift({ too_many: true });
          if (reveal >= 0) { reveal++; }
        }
        break;
      default:
        break;
    }
  });
  if (current_app === 'browse' && pagination > 0) { $('#prev').removeClass('hide'); }
  backhome = '';
  var left = draw_rows(items, function (item) {
    if (item.too_many) { return too_many_results_row(); }
    if (item.song) { return library_song_row(item.song, item.album); }
    return library_row(item.cls, item.path, item.icon, basename(item.path));
  }, obj, reveal, function () {
    fade_in_rows();
  });
  if (left) { left.scrollIntoView({ behavior: 'smooth', block: 'nearest' }); }
}

function draw_breadcrumb() {
  var $bc = $('#breadcrump');
  $bc.empty().append($('<li></li>').append($('<a href="#/browse/0/"></a>').text('root')));
  // A breadcrumb still sliding out (the queue view was shown a moment ago)
  // ends that slide below its place: it counts as hidden and slides in again.
  $bc.stop(true, true);
  if ($bc.is(':hidden') || ($bc[0].style.top || '0px') !== '0px') {
    if (strip_slides()) { $bc.css('top', '30px').show().animate({ top: '0px' }, 300); } else { $bc.css('top', '0px').show(); }
    slide_cover_buttons('145px', '110px');
  }
  send_command(commands.getBrowse(pagination, browsepath === '' ? '/' : browsepath));

  var parts = browsepath.split('/');
  var stored = $bc.data('backtree');
  var offsets = stored ? String(stored).split('/') : [];
  var backtree = '';
  var level = '';
  $.each(parts, function (i, part) {
    level = i === 0 ? part : level + '/' + part;
    var encoded = encode_uri(level);
    if (i < parts.length - 1) {
      var offset = parseInt(offsets[i], 10) || 0;
      var $link = $('<a></a>').attr('href', '#/browse/' + offset + '/' + location_path(encoded)).text(part);
      $link.on('click', function () {
        // The directory one step closer to where the user was is scrolled
        // into view when the ancestor's page arrives.
        backhome = $(this).parent().next().attr('uri') || '';
      });
      $bc.append($('<li></li>').attr('uri', encoded).append($link));
      backtree += offset + '/';
    } else {
      $bc.append($('<li class="active"></li>').attr('uri', encoded).text(part));
    }
  });
  $bc.data('backtree', backtree + pagination + '/');
  // A path wider than its strip shows its end, the current folder.
  $bc[0].scrollLeft = $bc[0].scrollWidth;
}

function page_button_click(e) {
  e.preventDefault();
  if (this.id === 'next') {
    pagination = next_pagination > pagination ? next_pagination : pagination + MAX_ELEMENTS_PER_PAGE;
  } else {
    pagination = Math.max(0, pagination - MAX_ELEMENTS_PER_PAGE);
  }
  if (current_app === 'queue') {
    app.setLocation('#/' + pagination);
  } else if (current_app === 'browse') {
    app.setLocation('#/browse/' + pagination + '/' + location_path(encode_uri(browsepath)));
  }
}

function toggleQueue() {
  var $button = $('#queue-button');
  var $icon = $('#queue-icon');
  if ($icon.hasClass('glyphicon-plus-sign')) {
    $button.attr('href', $button.attr('browse-path') || '#/browse/0/');
    $icon.removeClass('glyphicon-plus-sign').addClass('glyphicon-list');
    $('#music-table').hide().fadeIn(180);
    slide_cover_buttons('145px', '110px');
  } else {
    $button.attr('href', '#/');
    $button.attr('browse-path', window.location.hash);
    $icon.removeClass('glyphicon-list').addClass('glyphicon-plus-sign');
    $('#music-table').hide().fadeIn(300);
    slide_cover_buttons('110px', '145px');
  }
}

function search2_form_ok() {
  var text = $('#sval').val();
  var tag = $('#stype').val();
  current_app = 'search';
  if (!text) {
    console.log('param_empty');
    return;
  }
  var i = $.inArray(tag, SEARCH_TAG_NAMES);
  if (i >= 0) {
    send_command(commands.search2(SEARCH_TAG_NUMBERS[i], text));
  } else {
    send_command(commands.search(text));
  }
}

function rmall() {
  pagination = 0;
  send_command(commands.rmAll());
}

function updateDB() {
  send_command(commands.updateDb());
  notify('Updating MPD Database... ');
}

function addStream() {
  var url = $('#streamurl').val();
  if (url !== '') {
    send_command(commands.addTrack(url));
  }
  $('#streamurl').val('');
  $('#addstream').modal('hide');
}

function saveQueue() {
  var name = $('#playlistname').val();
  if (name !== '') {
    send_command(commands.saveQueue(name));
  }
  $('#savequeue').modal('hide');
}

/* ------------------------------------------------------------------ */
/* Device panels: plug-ins, settings, update, dashboard, reboot and    */
/* power off. Plug-in output and dashboard entries come from the       */
/* appliance's own scripts and are shown as markup; texts from the NAS */
/* settings and the logs go in as text.                                */
/* ------------------------------------------------------------------ */

var MENU_FIXED_ITEMS = 3;     // DASHBOARD, a divider, SETTINGS
var NAV_FIXED_ITEMS = 5;      // volume, settings, xs volume, xs dashboard, xs settings
var LOG_POLL_MS = 200;

// Only the newest plug-in list is drawn: a page start and a quick plug-in
// reply can have two requests under way, and both would add their items.
var plugin_list_seq = 0;
var arm_chart = null;
var core_chart = null;

// Form encoding of a query part: blanks as "+", other specials as %XX.
function form_encode(text) {
  return encodeURIComponent(String(text)).replace(/%20/g, '+');
}

function text_member(obj, name) {
  var v = obj ? obj[name] : undefined;
  return (v === undefined || v === null) ? '' : String(v);
}

function remove_plugin_items() {
  $('#menu > li').slice(MENU_FIXED_ITEMS).remove();
  $('#nav_links > li').slice(NAV_FIXED_ITEMS).remove();
}

function add_plugin_items(plugin) {
  var menu = text_member(plugin, 'menu');
  var icon = text_member(plugin, 'icon');
  var path = text_member(plugin, 'path');
  var open = function (e) {
    e.preventDefault();
    activatePlugin(menu, icon, path);
  };
  $('#menu').append($('<li class="divider"></li>'),
                    $('<li>').append($('<a href="#">').attr('data-icon', icon)
                                                      .text(' ' + menu).on('click', open)));
  $('#nav_links').append($('<li class="visible-xs menu-icon-xs">')
    .append($('<a href="#">').attr({ title: menu, 'aria-label': menu })
                             .append($('<span class="material-icons" aria-hidden="true">').text(icon))
                             .on('click', open)));
}

function plugin_init() {
  var seq = ++plugin_list_seq;
  remove_plugin_items();
  $.ajax({ url: '/p/attach?t=' + Date.now(), dataType: 'text' }).done(function (text) {
    if (seq !== plugin_list_seq) { return; }
    var list;
    try { list = JSON.parse(text); } catch (e) { return; }
    if (!$.isArray(list)) { return; }
    remove_plugin_items();
    $.each(list, function (i, plugin) { add_plugin_items(plugin); });
  });
  // The user script runs at page start and again after every plug-in run.
  $.ajax({ url: '/plugins/user.js', dataType: 'script', cache: false });
}

function setting_url(input, value) {
  var $input = $(input);
  return '/w' + encode_uri($input.attr('uri') || '') + '?' +
         form_encode($input.attr('key') || '') + '=' + form_encode(value);
}

function prepare_plugin_form($form) {
  $form.find('input.run, input.config').addClass('form-control').attr('spellcheck', 'false');
  // A setting read late (the hook may take seconds) leaves a field that
  // the user has typed into meanwhile as it is.
  $form.find('input.config').each(function () {
    var input = this;
    $(input).one('input', function () { $(input).data('typed', true); });
    $.ajax({ url: setting_url(input, ''), dataType: 'text' })
      .done(function (text) { if (!$(input).data('typed')) { $(input).val(text); } });
  });
  // A field with a suggestion list empties itself on focus, so that every
  // suggestion shows, and gets its value back if nothing was chosen.
  $form.find('input[list]').filter(function () { return this.type === 'text'; })
    .on('focus', function () {
      $(this).data('previous-value', $(this).val()).val('');
    })
    .on('blur', function () {
      if ($(this).val() === '') { $(this).val($(this).data('previous-value') || ''); }
    });
  $form.find('debug').each(function () {
    $('<pre class="run-param-preview">run parameters</pre>')
      .on('click', function () { $(this).text(get_run_param()); })
      .appendTo(this);
  });
}

function activatePlugin(menu, icon, path) {
  $('#activate-plugin').data({ menu: menu, icon: icon, path: path });
  $('#activate-plugin-title, #plugin-form-title').text(' ' + menu);
  $('#activate-plugin-icon, #plugin-form-icon').removeClass().addClass('material-icons').text(icon);
  $('#plugin-form-msg').text('');
  $.ajax({ url: '/plugins/' + path + '/form.html?t=' + Date.now(), dataType: 'html' })
    .done(function (html) {
      var $body = $('#plugin-form .modal-body');
      $body.html(html);
      $('#plugin-form-msg').text('');
      prepare_plugin_form($body);
      $('#plugin-form').modal('show');
    })
    .fail(function () {
      // No form: the plug-in runs at once, without parameters.
      send_command(commands.activatePlugin(path));
    });
}

function get_run_param() {
  var $form = $('#plugin-form');
  var parts = [];
  $form.find('input.run').each(function () {
    if (this.type === 'radio' && this.checked) {
      var choice = $form.find('input[name="param"]:checked').val();
      parts.push(choice === undefined ? '' : String(choice));
    } else {
      parts.push('"' + $(this).val() + '"');
    }
  });
  return parts.join(' ');
}

function plugin_form_ok() {
  var path = $('#activate-plugin').data('path');
  var params = get_run_param();
  var $config = $('#plugin-form input.config');
  var pending = $config.length;
  // The run script may read the settings just written: it is started only
  // once every write has been answered (or has failed).
  var run = function () {
    if (params !== '') {
      send_command(commands.activatePlugin(path, params));
    }
  };
  $config.each(function () {
    $.ajax({ url: setting_url(this, $(this).val()), dataType: 'text' })
      .always(function () { if (--pending === 0) { run(); } });
  });
  $('#plugin-form').modal('hide');
  if (pending === 0) { run(); }
}

function execPlugin(obj) {
  plugin_init();
  switch (obj.data) {
    case 'stdout':
      $('#activate-plugin .modal-body').html(text_member(obj, 'buf'));
      $('#activate-plugin').modal('show');
      break;
    case 'success':
      notify('success', 'success');
      break;
    case 'error':
      notify('error', 'danger');
      break;
    default:
      break;
  }
}

/* Settings: NAS share and the update check */

function version_text(v) {
  return ' v' + v.major + '.' + v.minor + '.' + v.revision;
}

// Only a newer revision of the installed major.minor release is offered.
function is_update(installed, newest) {
  var num = function (x) { return Number(x); };
  return num(newest.major) === num(installed.major) &&
         num(newest.minor) === num(installed.minor) &&
         num(newest.revision) > num(installed.revision);
}

function check_for_update() {
  var base = String(kelp_settings.release_base || '').replace(/\/+$/, '');
  if (!base) { return; }   // no maker endpoint set: nothing leaves the appliance
  $.ajax({ url: base + '/release/v0.9.x/.tnwl-version.json?t=' + Date.now(), dataType: 'json' })
    .done(function (newest) {
      $.ajax({ url: '/.version.json?t=' + Date.now(), dataType: 'json' })
        .done(function (installed) {
          if (!installed || !newest) { return; }
          $('#version_applied').text(version_text(installed));
          if (is_update(installed, newest)) {
            $('#update_button').prop('disabled', false);
            $('#version_available').text(version_text(newest) + ' available');
            $('#update_icon').css('color', 'Red');
          }
        });
    });
}

// A field typed into after the dialog asked for the stored values keeps
// what was typed: the answer can come late (after a plug-in run of this
// page, which its later commands wait for).
var NAS_FIELDS = '#mpdnas, #mpdnasuser, #mpdnaspw';

function getHost() {
  $(NAS_FIELDS).removeData('typed');
  send_command(commands.getMpdHost());
  if (kelp_settings.maker_site) {
    $('#maker-link').attr('href', kelp_settings.maker_site);
  } else {
    $('#maker-link').removeAttr('href');
  }
  check_for_update();
}

function execMpdHost(obj) {
  var data = obj.data || {};
  var fill = function (id, name) {
    var $field = $(id);
    if (!$field.data('typed')) { $field.val($.trim(text_member(data, name))); }
  };
  fill('#mpdnas', 'nas');
  fill('#mpdnasuser', 'nasuser');
  fill('#mpdnaspw', 'naspw');
}

function start_setting_spin() {
  $('#nav_links .setting-icon').addClass('gly-spin');
}

function dialog_buttons_enabled(enabled) {
  $('.modal-footer button').prop('disabled', !enabled);
}

// Loads the log into $body every 200 ms until it ends with one of the
// endings; then calls done once, with the ending found. While ready(), if
// given, says no, an ending is not taken: the log may still be the last
// run's. Returns a function that stops the polling.
function poll_log(url, $body, endings, done, ready) {
  var finished = false;
  var timer = setInterval(function () {
    $.ajax({ url: url + '?t=' + Date.now(), dataType: 'text' }).done(function (text) {
      if (finished) { return; }
      $body.text(text);
      if (ready && !ready()) { return; }
      for (var i = 0; i < endings.length; i++) {
        var end = endings[i];
        if (text.length >= end.length && text.slice(-end.length) === end) {
          finished = true;
          clearInterval(timer);
          done(end);
          return;
        }
      }
    });
  }, LOG_POLL_MS);
  return function () {
    finished = true;
    clearInterval(timer);
  };
}

// The NAS set-up under way: whether the server has said that its editor
// started, and how to give the page back.
var nas_setup = null;
// The server's answer when the editor could not be started.
var NAS_FAILURE = 'NAS setting... failure :(';

function confirmSettings() {
  $('#settings').modal('hide');
  start_setting_spin();
  dialog_buttons_enabled(false);
  var $log = $('#nas-progress .modal-body').empty();
  $('#nas-progress').modal('show');
  // A set-up that fails ends its log with "failed": the page is given back
  // to the user as after a success, and told. The log is the editor's only
  // once the server has said that it started (before, a log that the last
  // run left would end this one); an editor that could not be started
  // writes none, and the server's error gives the page back.
  if (nas_setup) { nas_setup.stop(); }
  var setup = nas_setup = { started: false, stop: null };
  var give_back = function () {
    if (nas_setup === setup) { nas_setup = null; }
    setup.stop();
    dialog_buttons_enabled(true);
    stop_setting_spin();
  };
  setup.fail = give_back;
  setup.stop = poll_log('/RAM/.nas_setting.log', $log, ['succeeded\n', 'failed\n', 'failed'], function (end) {
    give_back();
    if (end === 'succeeded\n') {
      notify('NAS Setting complete :)', 'success');
    } else {
      notify('NAS Setting failed', 'danger');
    }
  }, function () { return setup.started; });
  var password = $('#mpdnaspw').val();
  // Without a connection the command goes nowhere, and no answer will
  // come for it.
  if (!socket || socket.readyState !== 1) {
    give_back();
    notify('NAS Setting failed', 'danger');
    return;
  }
  send_command(commands.setMpdHost($('#mpdnas').val(), $('#mpdnasuser').val(),
                                   $.trim(password) !== '' ? password : ''));
}

/* In-place update */

// True from the start of the update dialog's closing until it is hidden.
var update_dialog_closing = false;

function inplaceUpdate() {
  $('#update_button').prop('disabled', true);
  send_command(commands.inplaceUpdate());
  $('#update_icon').css('color', 'Black');
  $('#version_available').text('');
  $('#settings').modal('hide');
  start_setting_spin();
}

// An update whose log has not changed for this long has stopped (its
// script died without a word, or hangs): the page says so and lets go.
var UPDATE_STALL_MS = 180000;

function execUpdate(obj) {
  // An update that could not be started (the status of its start is not 0)
  // writes no log: waiting for one would bring the dialog back every poll,
  // for good.
  if (obj.data !== undefined && String(obj.data) !== '0') {
    stop_setting_spin();
    notify('Online update could not start', 'danger');
    return;
  }
  dialog_buttons_enabled(false);
  var $dialog = $('#update-progress');
  var $log = $dialog.find('.modal-body').empty();
  var finished = false;
  $dialog.modal('show');
  // The dialog comes back at the next poll if the user closed it. It is
  // shown only once fully hidden: a show during the closing fades would
  // lose its backdrop to the end of the closing and stay hidden for good.
  // The log's last change is watched too: a failed script may never write
  // its end.
  var seen = null;
  var changed_at = Date.now();
  var timer = setInterval(function () {
    if (!finished && !update_dialog_closing && !$dialog.hasClass('in')) {
      $dialog.modal('show');
    }
    var text = $log.text();
    if (text !== seen) {
      seen = text;
      changed_at = Date.now();
    } else if (Date.now() - changed_at > UPDATE_STALL_MS) {
      end('Online update failed: its log has not changed for ' + Math.round(UPDATE_STALL_MS / 1000) + ' s');
    }
  }, LOG_POLL_MS);
  // The end, a success (no text) or a failure said in the dialog, under
  // the log, and as a notification. Either way the dialog stays until the
  // user closes it, and does not come back.
  var stop_poll = null;
  var end = function (failure) {
    if (finished) { return; }
    finished = true;
    clearInterval(timer);
    if (stop_poll) { stop_poll(); }
    dialog_buttons_enabled(true);
    stop_setting_spin();
    if (failure) {
      $dialog.find('.modal-body').append($('<p class="update-error text-danger" role="alert"></p>').text(failure));
      notify(failure, 'danger');
    }
  };
  stop_poll = poll_log('/RAM/.update.log', $log, ['succeeded\n', 'completed\n', 'failed\n', 'failed'], function (ending) {
    end(ending.indexOf('failed') === 0 ? 'Online update failed' : '');
  });
}

/* Dashboard */

function getDashboard() {
  $('#canvas_holder').hide().css('background-image', 'none');
  $('#wait-dashboard').show();
  send_command(commands.getDashboard());
}

function execDashboard(obj) {
  $('#wait-dashboard').hide();
  var t = Date.now();
  $.ajax({ url: '/RAM/.dashboard.json?t=' + t, dataType: 'json' }).done(function (values) {
    if (!values || typeof values !== 'object') { return; }
    var $table = $('#dashboard-contents').empty();
    $.each(values, function (name, value) {
      if (name === 'arm_freq' || name === 'core_freq') { return; }
      // The device script writes these as markup.
      $table.append($('<tr>').append($('<td>').html(String(name)), $('<td>').html(String(value))));
    });
    $('#canvas_holder').css('background-image', 'url(/RAM/.latency.svg?t=' + t + ')').show();
    dashboard_meter(Math.floor(Number(values.arm_freq) / 1000000) || 0,
                    Math.floor(Number(values.core_freq) / 1000000) || 0);
  });
}

// One gauge: an outer ring of scale marks (one per 100 MHz, the top ones
// red) over 270 degrees and an inner ring whose first segment is the value.
function gauge_config(name, value, full, gray_marks, red_marks, gap) {
  var marks = [], mark_colors = [], mark_borders = [];
  for (var i = 0; i < gray_marks + red_marks; i++) {
    marks.push(1);
    mark_colors.push(i < gray_marks ? 'gray' : 'red');
    mark_borders.push('white');
  }
  marks.push(gap);
  mark_colors.push('transparent');
  mark_borders.push('transparent');
  return {
    type: 'doughnut',
    data: {
      datasets: [
        { data: marks, backgroundColor: mark_colors, borderColor: mark_borders },
        { data: [270 * value / full, 270 * (full - value) / full, 90],
          backgroundColor: ['rgba(153,255,51,0.6)', 'transparent', 'transparent'],
          borderColor: ['#eaeaea', 'transparent', 'transparent'] }
      ]
    },
    options: {
      responsive: false,
      legend: { display: false },
      tooltips: { enabled: false },
      title: { display: true, text: [name, String(value)], padding: -74 },
      rotation: 0.75 * Math.PI,
      animation: { animateScale: true }
    }
  };
}

function dashboard_meter(arm_mhz, core_mhz) {
  if (arm_chart) { arm_chart.destroy(); }
  if (core_chart) { core_chart.destroy(); }
  arm_chart = new Chart($('#arm')[0].getContext('2d'), gauge_config('ARM', arm_mhz, 1500, 12, 3, 5));
  core_chart = new Chart($('#core')[0].getContext('2d'), gauge_config('CORE', core_mhz, 600, 4, 2, 2));
}

/* Reboot and power off */

function systemReboot() {
  $('#reboot-confirm').modal('hide');
  send_command(commands.systemReboot());
  notify('tonewell reboot... ', 'info');
}

function systemPowerOff() {
  $('#poweroff-confirm').modal('hide');
  send_command(commands.systemPowerOff());
  notify('tonewell shutdown... ', 'info');
}

/* ------------------------------------------------------------------ */
/* Controls: every fixed control of the page is bound here, once the   */
/* document is ready. Rows, output buttons and plug-in items are bound */
/* where they are drawn.                                               */
/* ------------------------------------------------------------------ */

// A pointer click drops the focus, so that the button does not stay marked;
// a click from the keyboard (detail 0) keeps the user's place.
function blur_after_pointer(e, el) {
  if (e.originalEvent && e.originalEvent.detail > 0) { $(el).blur(); }
}

// Keys that the focused control uses itself are left to it: typing in a
// field, Space and Enter on a button, link or row, arrows on a slider.
var ACTIVATES_ON_SPACE = 'button, a[href], [role="button"], [role="slider"], tr[tabindex]';

function key_is_for_control(e) {
  var $t = $(e.target);
  if ($t.is('input, textarea, select, [contenteditable="true"]')) { return true; }
  // An open dialog or menu has the keys to itself: an arrow on a dialog's
  // button is no skip, an "S" in a menu no random.
  if ($t.closest('.modal, .dropdown-menu').length) { return true; }
  if (e.which === 32) { return $t.is(ACTIVATES_ON_SPACE); }
  if (e.which === 37 || e.which === 39) { return $t.is('[role="slider"]'); }
  return false;
}

// The page's keyboard shortcuts. With Ctrl, Alt or Meta the key is the
// browser's or the system's (Ctrl+C copies, Alt+Left goes back); Shift
// still counts ("S" is the random toggle in either case).
function shortcut_key(e) {
  if (e.ctrlKey || e.altKey || e.metaKey) { return; }
  if (key_is_for_control(e)) { return; }
  // A key held down repeats: one press is one command, or holding Space a
  // moment too long would pause and play by turns, 30 times a second.
  if (e.originalEvent && e.originalEvent.repeat) {
    if ($.inArray(e.which, [32, 37, 39, 67, 82, 83]) >= 0) { e.preventDefault(); }
    return;
  }
  switch (e.which) {
    case 37: send_command(commands.setPrev()); break;
    case 39: send_command(commands.setNext()); break;
    case 32: clickPlay(); break;
    case 67: toggle_command(commands.toggleConsume, $('#btnconsume')); break;
    case 82: toggle_command(commands.toggleRepeat, $('#btnrepeat')); break;
    case 83: toggle_command(commands.toggleRandom, $('#btnrandom')); break;
    default: return;
  }
  e.preventDefault();
}

function bind_player_controls() {
  $('.btn-prev').on('click', function (e) { send_command(commands.setPrev()); blur_after_pointer(e, this); });
  $('.btn-next').on('click', function (e) { send_command(commands.setNext()); blur_after_pointer(e, this); });
  $('.btn-play').on('click', function (e) { clickPlay(); blur_after_pointer(e, this); });
  $('.volume-down').on('click', function () { send_volume(volume_minus(1)); });
  $('.volume-up').on('click', function () { send_volume(volume_plus(1)); });
  // The volume drop-down stays open while it is used.
  $('.volume-menu').on('click', function (e) { e.stopPropagation(); });

  $('#nav_links .volumeslider').on('slider.newValue', function (e) {
    if (!volume_fixed) { send_command(commands.setVolume(e.val)); }
  });
  carousel_all('.seekbar').on('slider.newValue', function (e) {
    if (current_song.currentSongId >= 0 && current_song.totalTime) {
      send_command(commands.setSeek(current_song.currentSongId,
                                    Math.ceil(e.val / 100 * current_song.totalTime)));
    }
  });

  $('#btnrandom').on('click', function () { toggle_command(commands.toggleRandom, $(this)); });
  $('#btnrepeat').on('click', function () { toggle_command(commands.toggleRepeat, $(this)); });
  $('#btnsingle').on('click', function () { toggle_command(commands.toggleSingle, $(this)); });
  $('#btnconsume').on('click', function () { toggle_command(commands.toggleConsume, $(this)); });
  // Not part of the page: a crossfade button that the user script adds
  // later binds its own click.
  $('#btncrossfade').on('click', function () { toggle_command(commands.toggleCrossfade, $(this)); });
}

function bind_table_controls() {
  $('#music-table-pager .page-btn').on('click', page_button_click);
  $('#queue-button').on('click', function (e) {
    toggleQueue();
    blur_after_pointer(e, this);
  });
  $('#trash .clear-queue').on('click', function (e) {
    e.preventDefault();
    send_command(commands.rmAll());
  });
  $('#music-table').on('click', 'tr[data-listing]', music_table_click);
  $('#salamisandwich').hover(function () { $(this).addClass('visible-scrollbar'); },
                             function () { $(this).removeClass('visible-scrollbar'); });
  $('#title-filter').multifilter();
  // After the filter's own handler: rows it hid or showed again.
  $('#title-filter').on('change focus blur keyup input', function () {
    place_near_rows(document.getElementById('music-table'));
  });
  var body = document.getElementById('music-table');
  body.addEventListener('scroll', on_table_scroll, { passive: true });
  if (phone_width && phone_width.addEventListener) {
    phone_width.addEventListener('change', function () { place_near_rows(body); });
  }
}

function bind_dialog_controls() {
  $('.open-dashboard').on('click', function () { getDashboard(); });
  $('.open-settings').on('click', function () { getHost(); });

  // Each dialog's own action; its other footer buttons only close it.
  $('#settings .modal-footer .btn-primary').on('click', function () { confirmSettings(); });
  $('#update_button').on('click', function () { inplaceUpdate(); });
  $('#update-progress .modal-footer .btn-danger').on('click', function () { systemReboot(); });
  $('#reboot-confirm .modal-footer .btn-danger').on('click', function () { systemReboot(); });
  $('#poweroff-confirm .modal-footer .btn-danger').on('click', function () { systemPowerOff(); });
  $('#plugin-form .modal-footer .btn-primary').on('click', function () { plugin_form_ok(); });
  $('#addstream .modal-footer .btn-primary').on('click', function () { addStream(); });
  $('#savequeue .modal-footer .btn-primary').on('click', function () { saveQueue(); });

  // The NAS form is never submitted: Enter in one of its fields confirms
  // the dialog, once per key press (not once per opening of the dialog).
  $('#nas-form').on('submit', function (e) { e.preventDefault(); });
  $(NAS_FIELDS).on('input', function () { $(this).data('typed', true); });
  $(NAS_FIELDS).on('keydown', function (e) {
    if (e.which !== 13) { return; }
    e.preventDefault();
    if (e.originalEvent && e.originalEvent.repeat) { return; }
    confirmSettings();
  });

  $('#addstream').on('shown.bs.modal', function () { $('#streamurl').focus(); });
  // The router then takes the submission as a move to "/", the queue.
  $('#addstream form').on('submit', function () { addStream(); });
  // Enter in the playlist name saves, as the dialog's button does.
  $('#savequeue form').on('submit', function () { saveQueue(); return false; });

  $('#update-progress')
    .on('hide.bs.modal', function () { update_dialog_closing = true; })
    .on('hidden.bs.modal', function () { update_dialog_closing = false; });
}

function bind_keyboard() {
  // Controls that are not buttons by nature (row actions, table rows, the
  // volume cells) act on Enter and Space as a button does.
  $(document).on('keydown', '[role="button"]:not(button, a[href]), a[role="button"][href], tr[tabindex]', function (e) {
    if (e.target !== this) { return; }
    if (e.which === 32 || (e.which === 13 && !$(this).is('a[href]'))) {
      e.preventDefault();
      $(this).trigger('click');
    }
  });
  $(document).keydown(shortcut_key);
}

function bind_page_controls() {
  // A screen reader hears whether a navbar drop-down is open.
  $('#nav_links').on('shown.bs.dropdown hidden.bs.dropdown', '.dropdown', function (e) {
    $(this).children('.dropdown-toggle').attr('aria-expanded', String(e.type === 'shown'));
  });
  // The brand loads the page afresh: the router, which takes every link
  // to one of its routes, must not see this click.
  var $carousel = $('#carousel-example-generic');
  $('.navbar-brand').on('click', function (e) {
    e.stopPropagation();
    $carousel.carousel(1);
  });
  var hammer = new Hammer($carousel[0]);
  hammer.on('swipeleft', function () { $carousel.carousel('next'); });
  hammer.on('swiperight', function () { $carousel.carousel('prev'); });
  $carousel.on('slid.bs.carousel', function () {
    if ($('#carousel-1').hasClass('active') && $('#queue-icon').hasClass('glyphicon-list')) {
      toggleQueue();
      app.setLocation('#/');
    }
  });
  $(window).on('load resize', resize);
}

function bind_controls() {
  bind_player_controls();
  bind_table_controls();
  bind_dialog_controls();
  bind_keyboard();
  bind_page_controls();
}

/* ------------------------------------------------------------------ */
/* Page start                                                          */
/* ------------------------------------------------------------------ */

$.notifyDefaults({
  type: 'info',
  newest_on_top: true,
  placement: { from: 'bottom', align: 'left' },
  animate: { enter: 'animated fadeInUp', exit: 'animated fadeOutUp' },
  icon_type: 'class',
  // The library's own layout, with a close button that a screen reader can
  // name and reach, and without the empty link and unnamed bar it never uses.
  template: '<div data-notify="container" class="col-xs-11 col-sm-4 alert alert-{0}" role="alert">' +
            '<button type="button" class="close" data-notify="dismiss" aria-label="Close">' +
            '<span aria-hidden="true">&times;</span></button>' +
            '<span data-notify="icon"></span> <span data-notify="title">{1}</span> ' +
            '<span data-notify="message">{2}</span></div>'
});

$(document).ready(function () {
  webSocketConnect();
  $('#breadcrump').hide();
  slide_cover_buttons('110px', '145px');
  $('#nav_links .volumeslider').slider(0);
  carousel_all('.seekbar').slider(0);
  bind_controls();
  set_cover('url(/assets/no-image0.jpg)');
  plugin_init();
});
