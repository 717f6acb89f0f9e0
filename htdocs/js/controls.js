/*
 * kelp client: the player's extra controls (stop, consume, crossfade, one
 * switch per output), the queue tools (playlists, save queue, add stream,
 * update library) and the one confirmation that every destructive action
 * goes through (clear queue, delete a playlist, reboot, power off).
 *
 * Loaded after mpd.js: it adds its command builders to `commands` and
 * extends the handlers of `message_handlers` that it needs to follow.
 */

commands.setStop = function () { return 'MPD_API_SET_STOP'; };

/* ------------------------------------------------------------------ */
/* The volume while the user changes it                                */
/* ------------------------------------------------------------------ */

// A state pushed between two presses of the volume keys may have been read
// before MPD had the first one: drawn, it would move the knob back, and the
// next press would start from there. From each volume asked for, until a
// state brings it or a short while after the last one, the pushes show the
// volume asked for instead.
var VOLUME_HOLD_MS = 1500;
var volume_asked = null;   // { volume, until }

(function () {
  var base_set_volume = commands.setVolume;
  commands.setVolume = function (volume) {
    volume_asked = { volume: Number(volume), until: Date.now() + VOLUME_HOLD_MS };
    return base_set_volume(volume);
  };
  var base_exec_state = execState;
  execState = function (obj) {
    var d = obj && obj.data;
    var asked = volume_asked;
    if (asked && d && (Number(d.volume) === asked.volume || Number(d.volume) < 0 || Date.now() > asked.until)) {
      volume_asked = asked = null;
    }
    if (asked) {
      obj = $.extend({}, obj, { data: $.extend({}, d, { volume: asked.volume }) });
    }
    return base_exec_state(obj);
  };
}());

/* ------------------------------------------------------------------ */
/* One confirmation before destroying                                  */
/* ------------------------------------------------------------------ */

// Asks before an action that cannot be undone. The dialog's title and its
// red button name the action; `action` runs only on that button.
var pending_destroy = null;

function confirm_destroy(title, text, button, action) {
  pending_destroy = action;
  $('#confirm-destroy-label').text(title);
  $('#confirm-destroy-text').text(text);
  $('#confirm-destroy-ok').text(button);
  $('#confirm-destroy').modal('show');
}

function confirm_destroy_ok() {
  var action = pending_destroy;
  pending_destroy = null;
  $('#confirm-destroy').modal('hide');
  if (action) { action(); }
}

function confirm_clear_queue() {
  confirm_destroy('Clear queue', 'Remove every song from the queue?', 'Clear queue', function () {
    send_command(commands.rmAll());
  });
}

// Reboot and power off ask through their own dialogs of the same form,
// which the user script and plug-ins open by id as well. A dialog that is
// still closing would leave its backdrop behind: the question waits.
function ask_after_dialog($closing, id) {
  if ($closing && $closing.hasClass('in')) {
    $closing.one('hidden.bs.modal', function () { $(id).modal('show'); });
    $closing.modal('hide');
  } else {
    $(id).modal('show');
  }
}

// A dialog that a script opened gives the focus back, once closed, to
// where it was (a row's menu button, a tool): Bootstrap does so only for
// dialogs opened by a data-toggle link, and the focus would fall to the
// page's top, 500 rows away from the row the user was at. A dialog opened
// from another dialog gives it to the first one's opener.
function remember_dialog_opener() {
  var opener = document.activeElement;
  var $within = $(opener).closest('.modal');
  if ($within.length && $within[0] !== this) { opener = $within.data('kelp-opener') || null; }
  $(this).data('kelp-opener', opener);
}

function return_dialog_focus() {
  var opener = $(this).data('kelp-opener');
  $(this).removeData('kelp-opener');
  if (!opener || opener === document.body || !document.body.contains(opener)) { return; }
  // A dialog opened as this one closed (a question after it, still on
  // its way in) takes the opener over.
  var $next = $('.modal').not(this).filter(function () { return $(this).data('kelp-opener') !== undefined; });
  if ($next.length) {
    var theirs = $next.data('kelp-opener');
    if (!theirs || theirs === document.body || $.contains(this, theirs)) { $next.data('kelp-opener', opener); }
    return;
  }
  var now = document.activeElement;
  if (now && now !== document.body && !$.contains(this, now)) { return; }
  if ($(opener).is(':visible')) { opener.focus(); }
}

/* ------------------------------------------------------------------ */
/* Player extras                                                       */
/* ------------------------------------------------------------------ */

// The choices offered; a value set elsewhere (mpc, another client) is
// added to the list so that the control always shows MPD's value.
function show_crossfade(seconds) {
  var $select = $('#crossfade-select');
  var value = String(Math.max(0, parseInt(seconds, 10) || 0));
  if ($select.children('option[value="' + value + '"]').length === 0) {
    $select.append($('<option></option>').val(value).text(value + ' s'));
  }
  if ($select.val() !== value && !$select.is(':focus')) { $select.val(value); }
}

function show_player_extras(obj) {
  var d = obj.data || {};
  var consume = !!d.consume;
  var $consume = $('#btn-consume-mode');
  // Set once a second: only a change is written.
  if ($consume.attr('aria-pressed') !== String(consume) || $consume.hasClass('active') !== consume) {
    $consume.toggleClass('active', consume).attr('aria-pressed', String(consume));
  }
  show_crossfade(d.crossfade);
}

// One switch per output, named by the output: built from "outputnames",
// set from "outputs".
function draw_output_switches(obj) {
  var $box = $('#output-switches').empty();
  $.each(obj.data || {}, function (id, name) {
    var $switch = $('<button type="button" class="btn btn-default btn-sm output-switch" role="switch" aria-checked="false"></button>')
      .attr('data-output', id)
      .append('<span class="glyphicon glyphicon-volume-up" aria-hidden="true"></span>')
      .append(document.createTextNode(' ' + name));
    // Greyed like the other player controls until MPD's state comes.
    if (typeof player_is_enabled !== 'undefined') { $switch.prop('disabled', !player_is_enabled); }
    $switch.on('click', function () {
      send_command(commands.toggleOutput(id, $(this).attr('aria-checked') === 'true' ? 0 : 1));
    });
    $box.append($switch);
  });
}

function set_output_switches(obj) {
  $.each(obj.data || {}, function (id, enabled) {
    $('#output-switches .output-switch[data-output="' + id + '"]')
      .toggleClass('active', !!enabled).attr('aria-checked', String(!!enabled));
  });
}

(function () {
  var base_state = message_handlers.state;
  message_handlers.state = function (obj) {
    base_state(obj);
    show_player_extras(obj);
  };
  var base_names = message_handlers.outputnames;
  message_handlers.outputnames = function (obj) {
    base_names(obj);
    draw_output_switches(obj);
  };
  // The switches follow every "outputs" message, also one that repeats
  // the last: switches just rebuilt from "outputnames" start unset.
  var base_outputs = message_handlers.outputs;
  message_handlers.outputs = function (obj) {
    base_outputs(obj);
    set_output_switches(obj);
  };
}());

/* ------------------------------------------------------------------ */
/* Binding                                                             */
/* ------------------------------------------------------------------ */

// The tools stand right of the player buttons and move up and down with
// them (the breadcrumb of the library takes the strip below). They are
// placed once a frame: the buttons' slide changes their style at every
// step of its timer, and each placing reads the layout, which a table
// being drawn meanwhile would make long.
function follow_cover_buttons() {
  var group = document.getElementById('cover-btn-group');
  var tools = document.getElementById('queue-tools');
  if (!group || !tools) { return; }
  var pending = false;
  // A phone's style sheet gives the tools a place of their own.
  var own_place = window.matchMedia ? matchMedia('(max-width: 767px)') : null;
  var place = function () {
    pending = false;
    if (own_place && own_place.matches) { return; }
    tools.style.top = group.offsetTop + 'px';
    tools.style.left = (group.offsetLeft + group.offsetWidth + 4) + 'px';
  };
  var place_soon = function () {
    if (pending) { return; }
    pending = true;
    if (document.hidden || !window.requestAnimationFrame) { setTimeout(place, 0); } else { requestAnimationFrame(place); }
  };
  new MutationObserver(place_soon).observe(group, { attributes: true, attributeFilter: ['style'] });
  $(window).on('resize', place);
  place();
}

function bind_extra_controls() {
  $('#btn-stop').on('click', function (e) {
    send_command(commands.setStop());
    blur_after_pointer(e, this);
  });
  $('#btn-consume-mode').on('click', function () {
    toggle_command(commands.toggleConsume, $(this));
  });
  $('#crossfade-select').on('change', function () {
    send_command(commands.toggleCrossfade(parseInt($(this).val(), 10) || 0));
  });

  $('.open-playlists').on('click', function (e) {
    e.preventDefault();
    app.setLocation('#/playlists');
  });
  $('.open-savequeue').on('click', function (e) {
    e.preventDefault();
    $('#savequeue').modal('show');
  });
  $('.open-addstream').on('click', function (e) {
    e.preventDefault();
    $('#addstream').modal('show');
  });
  $('.update-library').on('click', function (e) {
    e.preventDefault();
    updateDB();
  });
  $('#savequeue').on('shown.bs.modal', function () { $('#playlistname').focus(); });

  // Clearing the queue and rebooting from the update log ask first.
  $('#trash .clear-queue').off('click').on('click', function (e) {
    e.preventDefault();
    confirm_clear_queue();
  });
  $('#update-progress .modal-footer .btn-danger').off('click').on('click', function () {
    ask_after_dialog($('#update-progress'), '#reboot-confirm');
  });
  $(document).on('show.bs.modal', '.modal', remember_dialog_opener)
    .on('hidden.bs.modal', '.modal', return_dialog_focus);
  $('#confirm-destroy-ok').on('click', confirm_destroy_ok);
  $('#confirm-destroy').on('hidden.bs.modal', function () { pending_destroy = null; });
  follow_cover_buttons();
}

$(document).ready(bind_extra_controls);
