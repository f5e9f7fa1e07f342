// The restart page: the process ends about a second after this page was
// served and its supervisor starts it again. Wait a moment so as not to reach
// the old process, then ask the server until it answers and go back to the
// dashboard, whose address is the page's own link back (so that it holds
// whatever prefix a proxy serves Kelvara under). Give up after about a minute with a hint instead of asking forever.
(function () {
  'use strict';

  const status = document.getElementById('restart-status');
  const back = document.getElementById('restart-home');
  const home = back ? back.href : './';
  const firstTry = 3000;
  const interval = 1500;
  const maxTries = 40;
  let tries = 0;

  function say(text) {
    if (status) {
      status.textContent = text;
    }
  }

  async function poll() {
    tries += 1;
    try {
      const reply = await fetch(home, {method: 'HEAD', cache: 'no-store'});
      if (reply.ok) {
        say('Kelvara is back. Opening the dashboard…');
        window.location.assign(home);
        return;
      }
    } catch (e) {
      // Not listening yet: try again below.
    }
    if (tries >= maxTries) {
      say('Kelvara has not come back yet. If it does not run under a supervisor ' +
          '(such as Docker with a restart policy), start it again by hand.');
      return;
    }
    window.setTimeout(poll, interval);
  }

  window.setTimeout(poll, firstTry);
})();
