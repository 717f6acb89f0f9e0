/*
 * kelp client: the search field of the navbar, with its scope picker (all
 * tags, or one tag of the search form). Enter, or a pause of 300 ms in the
 * typing once there are at least 2 characters, opens the search location
 * ("#/search/" + text or "#/search2/" + tag + "/" + text), whose route
 * sends the search. On a phone the field opens from its icon.
 *
 * The results get a bar with "Play all" and "Add all", which hand the same
 * search to the server to queue what it shows.
 */

var SEARCH_PAUSE_MS = 300;
var SEARCH_MIN_CHARS = 2;
var search_timer = null;

// The search of the current location: { text, tag } (tag 0 for all tags),
// or null when the location is no search.
function location_search() {
  var hash = window.location.hash;
  var m;
  try {
    m = /^#\/search2\/(\d+)\/(.*)$/.exec(hash);
    if (m) { return { tag: parseInt(m[1], 10), text: decodeURIComponent(m[2]) }; }
    m = /^#\/search\/(.*)$/.exec(hash);
    if (m) { return { tag: 0, text: decodeURIComponent(m[1]) }; }
  } catch (e) {
    // a location with a stray "%" is no search this page made
  }
  return null;
}

function search_location(tag, text) {
  var t = encodeURIComponent(text);
  return tag ? '#/search2/' + tag + '/' + t : '#/search/' + t;
}

// Typing replaces the location of the search it refines, so that the
// history holds one entry per search rather than one per key.
function go_search(replace) {
  clearTimeout(search_timer);
  search_timer = null;
  var text = String($('#search-text').val());
  if ($.trim(text) === '') { return; }
  var tag = parseInt($('#search-scope').val(), 10) || 0;
  var want = search_location(tag, text);
  if (window.location.hash === want) {
    app.refresh();
  } else if (replace && location_search()) {
    window.location.replace(want);
  } else {
    window.location.hash = want;
  }
}

function search_typed() {
  clearTimeout(search_timer);
  search_timer = null;
  if ($.trim(String($('#search-text').val())).length < SEARCH_MIN_CHARS) { return; }
  search_timer = setTimeout(function () { go_search(true); }, SEARCH_PAUSE_MS);
}

function open_search_bar(open) {
  $('body').toggleClass('search-open', open);
  $('#search-open').attr('aria-expanded', String(open));
  if (open) { $('#search-text').focus(); }
}

/* The results bar */

function search_of_results() {
  var s = location_search();
  if (!s) { return null; }
  return s.tag ? { tag: s.tag, text: s.text } : { any: s.text };
}

function results_bar() {
  var $cell = $('<td colspan="5"></td>');
  var $play = $('<button type="button" class="btn btn-default btn-sm results-play"></button>')
    .append('<span class="glyphicon glyphicon-play" aria-hidden="true"></span> Play all');
  var $add = $('<button type="button" class="btn btn-default btn-sm results-add"></button>')
    .append('<span class="glyphicon glyphicon-plus" aria-hidden="true"></span> Add all');
  $play.on('click', function (e) {
    e.stopPropagation();
    var s = search_of_results();
    if (s) { send_command(commands.queueAddSearch(s, 'replace')); notify('Playing the results'); }
  });
  $add.on('click', function (e) {
    e.stopPropagation();
    var s = search_of_results();
    if (s) { send_command(commands.queueAddSearch(s, 'add')); notify('Results added'); }
  });
  return $('<tr class="results-bar table-note"></tr>').append($cell.append($play, $add));
}

(function () {
  var base_search = message_handlers.search;
  message_handlers.search = function (obj) {
    base_search(obj);
    if (current_app !== 'search') { return; }
    var s = location_search();
    if (s && !$('#search-text').is(':focus')) {
      $('#search-text').val(s.text);
      $('#search-scope').val(String(s.tag));
    }
    var $table = $('#music-table');
    if ($table.children('tr.song').length) {
      $table.prepend(results_bar());
    } else if (s && !$table.children('tr').length) {
      // An empty table would not tell a search that found nothing from one
      // still under way.
      $table.append($('<tr class="table-note search-none"></tr>').append(
        $('<td colspan="5"></td>').text('No songs match "' + s.text + '"')));
    }
  };
}());

$(document).ready(function () {
  var $scope = $('#search-scope');
  $scope.append($('<option value="0"></option>').text('All tags'));
  $.each(SEARCH_TAG_NAMES, function (i, name) {
    $scope.append($('<option></option>').val(String(SEARCH_TAG_NUMBERS[i])).text(name));
  });
  // The router takes a form's submission as a move of its own: this one
  // stops here.
  $('#search-form').on('submit', function (e) {
    e.preventDefault();
    e.stopPropagation();
    go_search(false);
    if ($('body').hasClass('search-open')) { $('#search-text').blur(); open_search_bar(false); }
  });
  $('#search-text').on('input', search_typed).on('keydown', function (e) {
    if (e.which === 27) { open_search_bar(false); }
  });
  $scope.on('change', function () {
    if ($.trim(String($('#search-text').val())).length >= SEARCH_MIN_CHARS) { go_search(true); }
  });
  $('#search-open').on('click', function () {
    open_search_bar(!$('body').hasClass('search-open'));
  });
});
