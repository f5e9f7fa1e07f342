// Shared by every page of the default theme. The layout cannot tell which page
// it wraps, so it titles every page with the dashboard's name; here each page
// gets a title of its own, its main heading first, so that tabs and history
// entries can be told apart.
(function () {
  'use strict';
  const heading = document.querySelector('main h1');
  if (!heading) {
    return;
  }
  const name = document.title;
  const text = heading.textContent.trim();
  if (text && text !== name) {
    document.title = name ? text + ' · ' + name : text;
  }
})();
