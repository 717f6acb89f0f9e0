# The files of htdocs/ that the executable must carry: the page, the
# client's own scripts and style sheet, its pictures, and the published
# libraries that tools/stage_libs.sh copies in from node_modules/.
# Included by the build (to stage what is missing) and by the asset
# generator (to refuse a tree that lacks any of them).
set(KELP_BUNDLE_FILES
  js/Chart.bundle.min.js
  js/bootstrap-notify.js
  js/bootstrap-slider.js
  js/bootstrap.min.js
  js/controls.js
  js/cover-art.js
  js/hammer.min.js
  js/jquery-1.10.2.min.js
  js/jquery.cookie.js
  js/library-views.js
  js/modernizr-custom.js
  js/mpd.js
  js/multifilter.js
  js/phone.js
  js/playlists.js
  js/row-actions.js
  js/sammy.js
  js/search-field.js
  assets/apple-touch-icon.png
  assets/favicon.ico
  assets/icon-192.png
  assets/icon-512.png
  assets/icon-maskable-512.png
  assets/mstile-150x150.png
  assets/mstile-310x150.png
  assets/mstile-310x310.png
  assets/mstile-70x70.png
  assets/no-image0-128.jpg
  assets/no-image0.jpg
  assets/no-image1.jpg
  css/animate.css
  css/bootstrap-theme.css
  css/bootstrap.css
  css/library.css
  css/mpd.css
  css/phone.css
  css/theme.css
  css/views.css
  fonts/glyphicons-halflings-regular.eot
  fonts/glyphicons-halflings-regular.svg
  fonts/glyphicons-halflings-regular.ttf
  fonts/glyphicons-halflings-regular.woff
  fonts/material-icons.woff2
  index.html
  manifest.webmanifest
  sw.js)

# Sets `out` to the entries of KELP_BUNDLE_FILES that are not regular files
# under `htdocs`.
function(kelp_missing_bundle_files htdocs out)
  set(missing "")
  foreach(f ${KELP_BUNDLE_FILES})
    if(NOT EXISTS "${htdocs}/${f}" OR IS_DIRECTORY "${htdocs}/${f}")
      list(APPEND missing ${f})
    endif()
  endforeach()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()
