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

  // The sensors Home Assistant knows, offered as lists beside the typed IDs
  // once the address and the token are filled in. Picking one fills in its
  // ID; typing still works, and so does the form without this.
  const form = document.querySelector('form[data-sensors]');
  const address = document.getElementById('base_url');
  const token = document.getElementById('api_key');
  const status = document.getElementById('sensor-status');
  const pickers = [
    { input: 'polled_smart_energy_summation', list: 'meters', none: 'Home Assistant lists no energy meter in Wh, kWh or MWh.' },
    { input: 'fossil_percentage', list: 'shares', none: 'Home Assistant lists no sensor in %.' },
  ];
  if (form && address && token && status && window.fetch) {
    let asked = '';
    const fill = (picker, sensors) => {
      const box = form.querySelector(`[data-picker-for="${picker.input}"]`);
      const input = document.getElementById(picker.input);
      const select = document.getElementById(`${picker.input}-picker`);
      if (!box || !input || !select) {
        return;
      }
      select.replaceChildren();
      const first = document.createElement('option');
      first.value = '';
      first.textContent = sensors.length ? `Choose one of ${sensors.length}` : picker.none;
      select.append(first);
      for (const sensor of sensors) {
        const option = document.createElement('option');
        option.value = sensor.id;
        option.textContent = `${sensor.name} (${sensor.id}, ${sensor.unit})`;
        option.selected = sensor.id === input.value;
        select.append(option);
      }
      select.disabled = sensors.length === 0;
      box.hidden = false;
      if (!select.dataset.bound) {
        select.dataset.bound = '1';
        select.addEventListener('change', () => {
          if (select.value !== '') {
            input.value = select.value;
            input.removeAttribute('aria-invalid');
          }
        });
      }
    };
    const load = async () => {
      const key = `${address.value}\n${token.value}`;
      // An add-on may leave both empty: Home Assistant is then asked through the Supervisor.
      const both = address.value.trim() !== '' && token.value.trim() !== '';
      const neither = address.value.trim() === '' && token.value.trim() === '';
      if (!(both || (neither && 'supervisor' in form.dataset)) || key === asked) {
        return;
      }
      asked = key;
      status.textContent = 'Asking Home Assistant for its sensors…';
      try {
        const body = new URLSearchParams({ base_url: address.value, api_key: token.value });
        const reply = await fetch(form.dataset.sensors, { method: 'POST', body, credentials: 'same-origin' });
        const data = await reply.json();
        if (key !== asked) {
          return; // the fields changed meanwhile; a newer answer is coming
        }
        if (!reply.ok) {
          status.textContent = `The sensors could not be listed: ${data.error}${data.advice ? ' ' + data.advice : ''}`;
          return;
        }
        for (const picker of pickers) {
          fill(picker, data[picker.list] || []);
        }
        const count = (n, one, many) => `${n} ${n === 1 ? one : many}`;
        status.textContent = `Home Assistant lists ${count(data.meters.length, 'energy meter', 'energy meters')} ` +
            `and ${count(data.shares.length, 'share', 'shares')}.`;
      } catch (e) {
        if (key === asked) {
          status.textContent = 'The sensors could not be listed; type their entity IDs.';
        }
      }
    };
    address.addEventListener('change', load);
    token.addEventListener('change', load);
    load();
  }
})();
