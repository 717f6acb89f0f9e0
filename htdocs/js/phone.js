/*
 * kelp client, the page's manners on a phone and on a slow link: the
 * banner while MPD cannot be reached (the player greyed until a state
 * arrives), calm notifications, the settings kept on this device (theme,
 * song-change notices), the libraries loaded only when first needed, and
 * the back-forward cache (the WebSocket closes when the page is hidden and
 * opens again when it comes back).
 *
 * Loaded after mpd.js, whose globals it uses and whose few hooks it fills:
 * connection_opened, connection_lost, mpd_state_arrived, mpd_unreachable,
 * mpd_error; and cancel_reconnect of mpd.js. library-views.js asks
 * mpd_banner_shown whether MPD was away when a state comes.
 */

/* ------------------------------------------------------------------ */
/* Settings remembered on this device                                  */
/* ------------------------------------------------------------------ */

var device_settings = (function () {
  var PREFIX = 'kelp-';
  function get(name, fallback) {
    var v = null;
    try { v = window.localStorage.getItem(PREFIX + name); } catch (e) { v = null; }
    return v === null ? fallback : v;
  }
  function set(name, value) {
    try { window.localStorage.setItem(PREFIX + name, value); } catch (e) { /* private mode: this visit only */ }
  }
  return { get: get, set: set };
}());

var THEMES = ['auto', 'light', 'dark'];
var dark_query = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

function theme_setting() {
  var t = device_settings.get('theme', 'auto');
  return $.inArray(t, THEMES) >= 0 ? t : 'auto';
}

// "auto" follows the system's choice, also when it changes while the page
// is open. The same rule runs in the page's head before the first paint.
function apply_theme() {
  var t = theme_setting();
  if (t === 'auto') { t = dark_query && dark_query.matches ? 'dark' : 'light'; }
  document.documentElement.setAttribute('data-theme', t);
  $('#theme-choice button').each(function () {
    var on = $(this).attr('data-theme-choice') === theme_setting();
    $(this).toggleClass('active', on).attr('aria-pressed', String(on));
  });
}

function set_theme(choice) {
  device_settings.set('theme', choice);
  apply_theme();
}

function song_notices_setting() {
  return device_settings.get('song-notices', 'on') !== 'off';
}

function set_song_notices(on) {
  device_settings.set('song-notices', on ? 'on' : 'off');
  song_change_notices = on;
  $('#song-notices').prop('checked', on);
}

/* ------------------------------------------------------------------ */
/* Notifications: one at a time at the top on a phone                  */
/* ------------------------------------------------------------------ */

var phone_query = window.matchMedia ? window.matchMedia('(max-width: 767px)') : null;

// On a phone a notification stands under the navigation bar, above the
// player's buttons, one at a time; elsewhere up to three at the bottom left.
function place_notifications() {
  var phone = !!(phone_query && phone_query.matches);
  MAX_OPEN_NOTICES = phone ? 1 : 3;
  $.notifyDefaults(phone ? {
    placement: { from: 'top', align: 'center' },
    offset: { x: 0, y: 54 },
    spacing: 4,
    animate: { enter: 'animated fadeInDown', exit: 'animated fadeOutUp' }
  } : {
    placement: { from: 'bottom', align: 'left' },
    offset: 20,
    spacing: 10,
    animate: { enter: 'animated fadeInUp', exit: 'animated fadeOutUp' }
  });
}

/* ------------------------------------------------------------------ */
/* MPD unreachable: one banner, the player greyed                      */
/* ------------------------------------------------------------------ */

var BANNER_TEXT = 'MPD is not reachable - retrying';
// An "error" counts as MPD's absence when no "state" came for this long;
// the server pushes a state every second while MPD answers.
var STATE_SILENCE_MS = 2000;
var last_state_at = 0;          // when the last state (or the connection) came
var banner_timer = null;
var held_errors = [];           // "error" texts waiting for the next state

// Every "state" enables the player: only the first after a pause does the
// work, since the selectors search the whole page, 500 rows included, and
// this runs every second.
var player_is_enabled = false;

function player_enabled(enabled) {
  if (enabled && player_is_enabled) { return; }
  player_is_enabled = enabled;
  $('body').toggleClass('player-offline', !enabled);
  carousel_all('.btn-prev, .btn-play, .btn-next').prop('disabled', !enabled);
  $('#btnsingle, #btnrandom, #btnrepeat, #btnconsume, #btncrossfade').prop('disabled', !enabled);
  $('#btn-outputs-block button, #output-switches button').prop('disabled', !enabled);
  $('#btn-stop, #btn-consume-mode, #crossfade-select').prop('disabled', !enabled);
  $('.seekbar .slider-knob')
    .attr('aria-disabled', String(!enabled)).attr('tabindex', enabled ? '0' : '-1');
  // The volume stays off while MPD has no mixer.
  var volume = enabled && !volume_fixed;
  $('.volumeslider .slider-knob, .volume-cell')
    .attr('aria-disabled', String(!volume)).attr('tabindex', volume ? '0' : '-1');
}

function show_banner(detail) {
  var $banner = $('#mpd-banner');
  $banner.find('.banner-title').text(BANNER_TEXT);
  $banner.find('.banner-detail').text(detail || '');
  $banner.removeClass('hidden');
  player_enabled(false);
}

function mpd_banner_shown() {
  return !document.getElementById('mpd-banner').classList.contains('hidden');
}

function hide_banner() {
  if (mpd_banner_shown()) { $('#mpd-banner').addClass('hidden'); }
}

function state_is_silent() {
  return Date.now() - last_state_at >= STATE_SILENCE_MS;
}

// Hooks called by mpd.js: a new connection waits for its first state.
function connection_opened() {
  last_state_at = Date.now();
}

function connection_lost() {
  player_enabled(false);
}

function mpd_state_arrived() {
  last_state_at = Date.now();
  if (banner_timer !== null) { clearTimeout(banner_timer); banner_timer = null; }
  hide_banner();
  player_enabled(true);
  var errors = held_errors;
  held_errors = [];
  $.each(errors, function (i, text) { notify(text, 'danger'); });
}

function mpd_unreachable(detail) {
  if (banner_timer !== null) { clearTimeout(banner_timer); banner_timer = null; }
  held_errors = [];
  show_banner(detail);
}

// An "error" is MPD's absence (the banner) when no state follows it in time,
// else the answer to a command (a notification). So each waits for the
// states to tell: a notification at the next state, the banner once they
// have been silent long enough. While the banner stands it takes them all.
function mpd_error(text) {
  if (mpd_banner_shown() || state_is_silent()) {
    mpd_unreachable(text);
    return;
  }
  held_errors.push(text);
  if (banner_timer === null) {
    banner_timer = setTimeout(function () {
      banner_timer = null;
      if (state_is_silent()) { mpd_unreachable(held_errors.pop()); }
    }, STATE_SILENCE_MS - (Date.now() - last_state_at));
  }
}

/* ------------------------------------------------------------------ */
/* Libraries loaded when first needed                                  */
/* ------------------------------------------------------------------ */

var loaded_scripts = {};

// One request per script, whoever asks first; the promise settles when it
// has run.
function load_script(url) {
  if (!loaded_scripts[url]) {
    loaded_scripts[url] = $.ajax({ url: url, dataType: 'script', cache: true });
  }
  return loaded_scripts[url];
}

function load_chart() {
  return typeof Chart !== 'undefined' ? $.Deferred().resolve().promise() : load_script('js/Chart.bundle.min.js');
}

// The gauges wait for their library; the dashboard's opening fetches it.
var draw_dashboard_meter = dashboard_meter;
dashboard_meter = function (arm_mhz, core_mhz) {
  load_chart().done(function () { draw_dashboard_meter(arm_mhz, core_mhz); });
};

// The router binds "unload" when it starts, which keeps the page out of the
// browser's back-forward cache: the listener never reaches the window. The
// router only tidies up in it, which a page being discarded need not do.
$.event.special.unload = { setup: function () { return true; } };

/* ------------------------------------------------------------------ */
/* Back-forward cache                                                  */
/* ------------------------------------------------------------------ */

function page_hidden() {
  cancel_reconnect();
  if (socket) {
    var s = socket;
    socket = null;   // its close is not a loss: nothing retries
    try { s.close(); } catch (e) { /* already closed */ }
  }
}

function page_shown(e) {
  if (e.originalEvent && e.originalEvent.persisted && !socket) {
    webSocketConnect();
  }
}

/* ------------------------------------------------------------------ */
/* Service worker: only where the browser allows one                   */
/* ------------------------------------------------------------------ */

// A secure context only (a LAN address over plain HTTP is none). The worker
// answers nothing itself: a page, script or style sheet always comes from
// the appliance, so an upgrade is seen at the next load.
function register_worker() {
  if (window.isSecureContext && navigator.serviceWorker && location.protocol === 'https:') {
    navigator.serviceWorker.register('/sw.js').catch(function () { /* none: the page works as it is */ });
  }
}

/* ------------------------------------------------------------------ */
/* Settings dialog additions, page start                               */
/* ------------------------------------------------------------------ */

function bind_device_settings() {
  $('#theme-choice').on('click', 'button', function () {
    set_theme($(this).attr('data-theme-choice'));
  });
  $('#song-notices').on('change', function () { set_song_notices(this.checked); });
  set_song_notices(song_notices_setting());
  apply_theme();
  if (dark_query) {
    var follow = function () { if (theme_setting() === 'auto') { apply_theme(); } };
    if (dark_query.addEventListener) { dark_query.addEventListener('change', follow); } else { dark_query.addListener(follow); }
  }
}

place_notifications();
if (phone_query) {
  if (phone_query.addEventListener) { phone_query.addEventListener('change', place_notifications); } else { phone_query.addListener(place_notifications); }
}

$(document).ready(function () {
  last_state_at = Date.now();
  player_enabled(false);
  bind_device_settings();
  $('#dashboard').on('show.bs.modal', function () { load_chart(); });
  $(window).on('pagehide', page_hidden).on('pageshow', page_shown);
  register_worker();
});
