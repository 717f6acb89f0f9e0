// User script of the demo appliance: run by the page at start and after
// every plug-in run. The demo serves its own release information next to
// the page, so the settings dialog offers an update (v0.9.3 -> v0.9.4) and
// the demo's update script can be tried. On a real appliance this points
// at the maker's release-information host.
kelp_settings.release_base = window.location.origin;
