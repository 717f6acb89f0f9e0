/*
 * Table filter for jQuery. Attached to a text input whose "data-col"
 * attribute names a column by its header text (ignoring case); on every
 * change of its text (typed, pasted or dictated), focus change or key
 * release, the rows of #salamisandwich's body
 * are matched against the input's text (ignoring case) and those that do
 * not contain it are hidden. A row matches by that column, by the
 * "Artist" column and by its album: the row's "data-album" attribute, or
 * for an album header its own text. An album header stays while one of
 * its songs does. When the text hides every row, one row says so. An
 * empty text shows every row. Rows of class "table-note" are the page's
 * own notes, never filtered.
 */
(function ($) {
  'use strict';

  // Column index of the header cell named col, counted over the header
  // cells of every table of the page in document order.
  function column_index(col) {
    var found = -1;
    $('table th').each(function (i) {
      if ($.trim($(this).text()).toLowerCase() === col) {
        found = i;
        return false;
      }
    });
    return found;
  }

  function cell_text($row, index) {
    return index < 0 ? '' : $row.children('td').eq(index).text();
  }

  function row_matches($row, index, artist_index, wanted) {
    var texts = [cell_text($row, index), cell_text($row, artist_index), $row.attr('data-album') || ''];
    for (var i = 0; i < texts.length; i++) {
      if (texts[i].toLowerCase().indexOf(wanted) >= 0) { return true; }
    }
    return false;
  }

  function nothing_row(text) {
    var $row = $('<tr class="nothing-matches table-note"></tr>');
    $row.append($('<td colspan="5"></td>').text('Nothing matches "' + text + '" in title, artist or album'));
    return $row;
  }

  function apply_filter(index, artist_index, text) {
    var wanted = text.toLowerCase();
    var $body = $('#salamisandwich tbody');
    $body.children('tr.nothing-matches').remove();
    // Rows of the page's own (a results bar) are no listing entries.
    var $rows = $body.children('tr').not('.table-note');
    if (wanted === '') { $rows.show(); return; }
    var $header = null;
    var header_kept = false;
    var shown = 0;
    $rows.each(function () {
      var $row = $(this);
      var keep = row_matches($row, index, artist_index, wanted);
      if ($row.hasClass('alb-text')) {
        $header = $row;
        header_kept = keep;
      } else if (keep && $header && !header_kept) {
        $header.show();
        header_kept = true;
      }
      $row.toggle(keep);
      if (keep) { shown++; }
    });
    if (shown === 0 && $rows.length > 0) { $body.append(nothing_row(text)); }
  }

  $.fn.multifilter = function () {
    return this.each(function () {
      var $input = $(this);
      var col = String($input.attr('data-col') || '').toLowerCase();
      // "input" as well: a text pasted or dictated comes without a key.
      $input.on('change focus blur keyup input', function () {
        var index = column_index(col);
        if (index < 0) { return; }
        apply_filter(index, column_index('artist'), String($input.val()));
      });
    });
  };
}(jQuery));
