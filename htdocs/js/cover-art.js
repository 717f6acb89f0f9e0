/*
 * Album-art lookup at an outside music-metadata service (album.getinfo with
 * JSON replies). The service is off until the user script sets its base
 * address and API key in kelp_settings: by default no request leaves the
 * appliance and the page shows its local cover layers.
 */
var kelp_settings = window.kelp_settings || {
  coverart_base: '',   // e.g. "https://metadata.example" (no trailing slash)
  coverart_key: '',    // the service's API key
  release_base: '',    // host of the maker's release information
  maker_site: ''       // the maker's web site, behind the settings heading
};

var COVER_ART_SIZES = ['small', 'medium', 'large', 'extralarge', 'mega'];

// Reports through callback(error, address): an error text or null, and a
// picture address or "". A request that fails reports nothing.
function cover_art_url(artist, album, size, callback) {
  if (typeof artist !== 'string' || typeof album !== 'string' ||
      !kelp_settings.coverart_base || !kelp_settings.coverart_key) {
    callback('Error: No image found.', '');
    return;
  }
  artist = artist.replace('&', 'and');
  // Each value encoded whole: an "&", "#", "+" or "=" in a name is part of
  // the name, not of the query.
  var url = encodeURI(kelp_settings.coverart_base + '/2.0/') + '?format=json&api_key=' +
            encodeURIComponent(kelp_settings.coverart_key) + '&method=album.getinfo&artist=' +
            encodeURIComponent(artist) + '&album=' + encodeURIComponent(album);
  $.ajax({ url: url, dataType: 'json', cache: true }).done(function (reply) {
    if (!reply || typeof reply !== 'object') { return; }
    if (reply.error !== undefined) {
      callback('JSON Error: ' + reply.message, '');
      return;
    }
    var images = reply.album && $.isArray(reply.album.image) ? reply.album.image : null;
    if (images && $.inArray(size, COVER_ART_SIZES) >= 0) {
      $.each(images, function (i, image) {
        if (image && image.size === size) { callback(null, image['#text']); }
      });
    } else if (images && images.length >= 2) {
      callback(null, images[images.length - 2]['#text']);
    } else {
      callback('Error: No image found.', '');
    }
  });
}
