// The built-in page: shows the state the application hands it and passes on its two buttons. It asks nothing
// of the network; whether the site can be reached is the application's to find out.
(function () {
  'use strict';

  var STATES = ['starting', 'offline', 'too_old'];
  var stage = document.querySelector('.stage');
  var siteText = document.querySelector('[data-fill="site"]');
  var versionText = document.querySelector('[data-fill="version"]');
  var bridge = window.__CORVELLE__ || null;
  var core = bridge && bridge.core;
  var invoke = core && typeof core.invoke === 'function' ? core.invoke : null;

  // One command; the answer, or null when there is no bridge or the command failed in any way.
  function ask(command) {
    if (!invoke) return Promise.resolve(null);
    try {
      return Promise.resolve(invoke.call(core, command)).then(
        function (answer) { return answer === undefined ? null : answer; },
        function () { return null; });
    } catch (e) {
      return Promise.resolve(null);
    }
  }

  function render(view) {
    var state = view && typeof view === 'object' && STATES.indexOf(view.state) >= 0 ? view.state : 'offline';
    stage.setAttribute('data-state', state);
    var parts = document.querySelectorAll('[data-for]');
    for (var i = 0; i < parts.length; i++) {
      parts[i].hidden = parts[i].getAttribute('data-for') !== state;
    }
    var buttons = document.querySelectorAll('button');
    for (var j = 0; j < buttons.length; j++) buttons[j].disabled = false;
    if (view && typeof view === 'object') {
      if (typeof view.version === 'string') versionText.textContent = view.version;
      if (typeof view.site === 'string') siteText.textContent = view.site;
    }
    if (document.activeElement === document.body) {
      var first = document.querySelector('button:not([hidden])');
      if (first) first.focus({ preventScroll: true });
    }
  }

  if (bridge && bridge.event && typeof bridge.event.listen === 'function') {
    try {
      bridge.event.listen('fallback:state', function (message) { render(message && message.payload); });
    } catch (e) {
      // No events then; the answer below still shows a state.
    }
  }

  document.addEventListener('click', function (event) {
    var target = event.target;
    if (!(target instanceof Element)) return;
    var button = target.closest('button[data-action]');
    if (!button || button.disabled) return;
    var action = button.getAttribute('data-action');
    if (action === 'retry') {
      button.disabled = true;
      ask('fallback_retry');
    } else if (action === 'get') {
      ask('fallback_get_app');
    }
  });

  // No context menu, and a dropped file must not replace the page.
  ['contextmenu', 'dragover', 'drop'].forEach(function (name) {
    window.addEventListener(name, function (event) { event.preventDefault(); });
  });

  ask('fallback_state').then(function (answer) {
    if (answer === null) {
      render(null);
    } else if (stage.getAttribute('data-state') === 'starting') {
      render(answer);
    }
  });
})();
