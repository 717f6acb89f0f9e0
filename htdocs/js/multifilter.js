/*
 * Table filter for jQuery. Attached to a text input whose "data-col"
 * attribute names a column by its header text (ignoring case); on every
 * change, focus change or key release, the rows of #salamisandwich's body
 * whose cell in that column does not contain the input's text (ignoring
 * case) are hidden, and all others shown. An empty text shows every row.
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

  function apply_filter(index, text) {
    var wanted = text.toLowerCase();
    $('#salamisandwich tbody tr').each(function () {
      var $row = $(this);
      if (wanted === '') { $row.show(); return; }
      var cell = $row.children('td').eq(index).text().toLowerCase();
      if (cell.indexOf(wanted) >= 0) { $row.show(); } else { $row.hide(); }
    });
  }

  $.fn.multifilter = function () {
    return this.each(function () {
      var $input = $(this);
      var col = String($input.attr('data-col') || '').toLowerCase();
      $input.on('change focus blur keyup', function () {
        var index = column_index(col);
        if (index < 0) { return; }
        apply_filter(index, String($input.val()));
      });
    });
  };
}(jQuery));
