// Draws the chart of the dashboard and of the history pages: one stacked bar
// per day (or month, or year), its green part below and the rest of its
// consumption on top, so that a bar's height is the whole consumption. A
// filled day (no reading from Home Assistant) is drawn hatched and says so
// under its bar. The page hands the figures over in window.kelvaraDays;
// Chart.js is served from /assets/vendor/ by Kelvara itself. The colours come
// from the stylesheet, so the chart follows the light and dark schemes.
(function () {
  'use strict';

  const canvas = document.getElementById('consumption-chart');
  const days = window.kelvaraDays;
  if (!canvas || !days) {
    return;
  }

  function showFallback() {
    canvas.hidden = true;
    const fallback = document.getElementById('chart-fallback');
    if (fallback) {
      fallback.hidden = false;
    }
  }

  if (typeof window.Chart !== 'function') {
    showFallback();
    return;
  }

  const labels = Array.isArray(days.labels) ? days.labels : [];
  const consumption = Array.isArray(days.consumption) ? days.consumption : [];
  const green = Array.isArray(days.green) ? days.green : [];
  const filled = Array.isArray(days.filled) ? days.filled : [];
  // Today's bar, still being counted, says so under it; a newest day that is
  // not today (figures out of date) is just its date.
  const today = typeof days.today === 'string' ? days.today : '';
  const todayMark = typeof days.todayMark === 'string' ? days.todayMark : 'today';
  const tickLabels = labels.map((label, i) => {
    const lines = [label];
    if (today !== '' && label === today) {
      lines.push(todayMark);
    }
    if (filled[i] === true) {
      lines.push('filled');
    }
    return lines.length === 1 ? label : lines;
  });
  const round = (x) => Math.round(x * 100) / 100;
  // Every kWh figure with two decimals, as in the table.
  const kWh = (x) => (Number(x) || 0).toFixed(2) + ' kWh';
  const greenPart = labels.map((_, i) => round(Math.max(0, Number(green[i]) || 0)));
  // The rest of a day's consumption; never below zero, even should rounding in
  // the figures make the green part a hair larger than the whole.
  const otherPart = labels.map((_, i) =>
    round(Math.max(0, (Number(consumption[i]) || 0) - greenPart[i])));

  // A filled bar: its colour in diagonal stripes, so that it differs from a
  // measured one without relying on colour alone.
  function hatched(colour) {
    const tile = document.createElement('canvas');
    tile.width = 8;
    tile.height = 8;
    const g = tile.getContext('2d');
    if (!g) {
      return colour;
    }
    g.fillStyle = colour;
    g.globalAlpha = 0.45;
    g.fillRect(0, 0, 8, 8);
    g.globalAlpha = 1;
    g.strokeStyle = colour;
    g.lineWidth = 2;
    g.beginPath();
    g.moveTo(-2, 10);
    g.lineTo(10, -2);
    g.moveTo(6, 10);
    g.lineTo(10, 6);
    g.moveTo(-2, 2);
    g.lineTo(2, -2);
    g.stroke();
    return g.createPattern(tile, 'repeat') || colour;
  }
  const fills = (colour) => labels.map((_, i) => (filled[i] === true ? hatched(colour) : colour));

  function colours() {
    const css = getComputedStyle(document.documentElement);
    const get = (name) => css.getPropertyValue(name).trim();
    return {
      green: get('--green'),
      other: get('--other'),
      text: get('--muted'),
      grid: get('--grid'),
      font: get('--font'),
    };
  }

  const narrow = () => window.matchMedia('(max-width: 32rem)').matches;
  let c = colours();
  const chart = new window.Chart(canvas, {
    type: 'bar',
    data: {
      labels: tickLabels,
      datasets: [
        {label: 'Green', data: greenPart, backgroundColor: fills(c.green), borderRadius: 4,
         stack: 'day'},
        {label: 'Other sources', data: otherPart, backgroundColor: fills(c.other), borderRadius: 4,
         stack: 'day'},
      ],
    },
    options: {
      responsive: true,
      maintainAspectRatio: false,
      // Drawn at once: an animation costs a slow phone many frames of work.
      animation: false,
      interaction: {mode: 'index', intersect: false},
      scales: {
        // All eight dates stay readable on a phone: none skipped, none tilted;
        // a year's months and a month's days are thinned out to those that fit.
        x: {
          stacked: true,
          grid: {display: false},
          ticks: {color: c.text, autoSkip: labels.length > 8, maxRotation: 0,
                  font: {size: narrow() ? 11 : 12}},
        },
        y: {
          stacked: true,
          beginAtZero: true,
          title: {display: true, text: 'kWh', color: c.text},
          grid: {color: c.grid},
          ticks: {color: c.text},
        },
      },
      plugins: {
        // The page shows its own legend, which matches the table's wording.
        legend: {display: false},
        tooltip: {
          callbacks: {
            // The date alone (a tick's two lines would be joined with a comma).
            title: (items) => {
              const i = items.length ? items[0].dataIndex : -1;
              if (i < 0) {
                return '';
              }
              return labels[i] + (labels[i] === today ? ' (' + todayMark + ')' : '') +
                (filled[i] === true ? ' (filled)' : '');
            },
            label: (item) => ' ' + item.dataset.label + ': ' + kWh(item.raw),
            footer: (items) => {
              const i = items.length ? items[0].dataIndex : -1;
              return i < 0 ? '' : 'Total: ' + kWh(consumption[i]);
            },
          },
        },
      },
    },
  });

  // Follow a switch between the light and dark schemes without a reload.
  window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
    c = colours();
    chart.data.datasets[0].backgroundColor = fills(c.green);
    chart.data.datasets[1].backgroundColor = fills(c.other);
    for (const axis of [chart.options.scales.x, chart.options.scales.y]) {
      axis.ticks.color = c.text;
    }
    chart.options.scales.y.title.color = c.text;
    chart.options.scales.y.grid.color = c.grid;
    chart.update('none'); // a new scheme shows at once, not as a fade

  });
})();
