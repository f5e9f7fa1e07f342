// Small helps for the admin form; the form works the same without them.
(function () {
  'use strict';

  // Show / hide buttons for the masked fields (the access token, the password).
  for (const button of document.querySelectorAll('[data-reveal]')) {
    const input = document.getElementById(button.dataset.reveal);
    if (!input) {
      continue;
    }
    button.hidden = false;
    button.addEventListener('click', () => {
      const show = input.type === 'password';
      input.type = show ? 'text' : 'password';
      button.textContent = show ? 'Hide' : 'Show';
      button.setAttribute('aria-pressed', String(show));
    });
  }

  // A new password typed in while "keep the current password" is ticked would
  // be thrown away on save; typing one unticks the box. Without the box ticked
  // a password is needed, so that a save never leaves the panel open by mistake.
  const password = document.getElementById('password');
  const keep = document.getElementById('keep_old_password');
  if (password && keep) {
    const sync = () => {
      password.required = !keep.checked;
    };
    password.addEventListener('input', () => {
      if (password.value !== '' && keep.checked) {
        keep.checked = false;
        sync();
      }
    });
    keep.addEventListener('change', sync);
    sync();
  }
})();
