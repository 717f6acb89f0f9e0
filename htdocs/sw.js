/*
 * kelp's service worker, registered only where the browser allows one (a
 * page served over https). It makes the page installable there and answers
 * no request itself: the page, its scripts and style sheets always come from
 * the appliance, revalidated by their tags, so a page upgraded with the
 * appliance is never served from an old copy. Caches that an earlier worker
 * may have left are removed.
 */
self.addEventListener('install', function () {
  self.skipWaiting();
});

self.addEventListener('activate', function (event) {
  event.waitUntil(caches.keys().then(function (names) {
    return Promise.all(names.map(function (name) { return caches.delete(name); }));
  }).then(function () { return self.clients.claim(); }));
});
