/*
 * Minimal slider for jQuery, drawn with Bootstrap's progress bar.
 *
 *   $(el).slider(40)   first call: builds the widget in el and sets 40;
 *                      later calls: set the value (no event), unless the
 *                      user is dragging that slider at the moment.
 *   $(el).on('slider.newValue', function (e) { e.val })
 *                      raised once when the user lets go, with the value
 *                      as an integer from 0 to 100.
 *
 * The fill's text is left to the caller (the volume bar shows "40%").
 *
 * The knob is the slider for keyboard and screen reader: it takes the focus,
 * is named by the element's "data-label" and carries its value; the arrow
 * keys move it by 1, Page Up and Page Down by 10, Home and End to the ends,
 * and each key press raises "slider.newValue" as a release does.
 */
(function ($) {
  'use strict';

  var PAGE_STEP = 10;

  function clamp(v) {
    v = Number(v);
    if (isNaN(v)) { return 0; }
    return Math.min(100, Math.max(0, v));
  }

  // The style sheet places the knob and the fill's end from the bar's
  // "--slider-at" (0 to 1), so that the knob's centre travels from one end
  // of the bar to the other; setting it reads no layout, and a value that
  // is already shown is not set again (the player sets its sliders at
  // every state push, once a second).
  function draw(s, value) {
    if (value === s.drawn) { return; }
    s.drawn = value;
    s.bar.style.setProperty('--slider-at', String(value / 100));
  }

  // The bar's place and width are read when a drag starts and kept for its
  // moves.
  function measure(s) {
    var box = s.bar.getBoundingClientRect();
    s.left = box.left + (window.pageXOffset || 0);
    s.width = box.width;
  }

  function pointer_value(s, page_x) {
    if (!(s.width > 0)) { return s.value; }
    return clamp(100 * (page_x - s.left) / s.width);
  }

  // Value as a screen reader reads it.
  function show_value(s) {
    var v = Math.round(s.value);
    if (v === s.told) { return; }
    s.told = v;
    s.$knob.attr({ 'aria-valuenow': v, 'aria-valuetext': v + '%' });
  }

  function key_value(s, key) {
    switch (key) {
      case 37: case 40: return s.value - 1;          // left, down
      case 39: case 38: return s.value + 1;          // right, up
      case 34: return s.value - PAGE_STEP;           // page down
      case 33: return s.value + PAGE_STEP;           // page up
      case 36: return 0;                             // home
      case 35: return 100;                           // end
      default: return null;
    }
  }

  function page_x_of(e) {
    var oe = e.originalEvent || e;
    if (oe.changedTouches && oe.changedTouches.length) { return oe.changedTouches[0].pageX; }
    return e.pageX !== undefined ? e.pageX : oe.pageX;
  }

  function build(el) {
    var $el = $(el);
    var $bar = $('<div class="progress slider-bar"></div>');
    var $fill = $('<div class="progress-bar"></div>').css('transition', 'none');
    var $knob = $('<div class="btn btn-default slider-knob" role="slider" tabindex="0"' +
                  ' aria-valuemin="0" aria-valuemax="100"></div>')
      .attr('aria-label', $el.attr('data-label') || 'Slider');
    $bar.append($fill, $knob);
    $el.empty().append($bar);

    var s = { $el: $el, $bar: $bar, $fill: $fill, $knob: $knob, bar: $bar[0],
              value: 0, drawn: null, told: null, left: 0, width: 0,
              dragging: false, moved: false, on_knob: false };
    $el.data('kelp.slider', s);

    // The slider sits inside the swipeable carousel: a drag on it must not
    // reach the swipe recogniser or turn into a page scroll.
    $bar.on('pointerdown mousedown touchstart', function (e) { e.stopPropagation(); });
    $bar.css('touch-action', 'none');

    $bar.on('pointerdown', function (e) {
      if (e.originalEvent.button !== undefined && e.originalEvent.button > 0) { return; }
      e.preventDefault();
      s.dragging = true;
      s.moved = false;
      s.on_knob = $(e.target).closest($knob).length > 0;
      measure(s);
      if (!s.on_knob) { draw(s, pointer_value(s, page_x_of(e))); }
      var ns = '.kelpslider' + (++build.count);
      $(window).on('pointermove' + ns, function (m) {
        s.moved = true;
        draw(s, pointer_value(s, page_x_of(m)));
      }).on('pointerup' + ns + ' pointercancel' + ns, function (u) {
        $(window).off(ns);
        s.dragging = false;
        if (u.type === 'pointercancel') { draw(s, s.value); return; }
        if (s.on_knob && !s.moved) { draw(s, s.value); return; }
        s.value = pointer_value(s, page_x_of(u));
        draw(s, s.value);
        show_value(s);
        $el.trigger($.Event('slider.newValue', { val: Math.round(s.value) }));
      });
    });
    $knob.on('keydown', function (e) {
      var v = key_value(s, e.which);
      if (v === null || s.dragging) { return; }
      e.preventDefault();
      s.value = Math.round(clamp(v));
      draw(s, s.value);
      show_value(s);
      $el.trigger($.Event('slider.newValue', { val: s.value }));
    });
    return s;
  }
  build.count = 0;

  $.fn.slider = function (value) {
    return this.each(function () {
      var s = $(this).data('kelp.slider') || build(this);
      if (s.dragging) { return; }
      s.value = clamp(value);
      draw(s, s.value);
      show_value(s);
    });
  };
}(jQuery));
