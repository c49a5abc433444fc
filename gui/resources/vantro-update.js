// The portal's update badge: a round link to the update page in front of the header clock while
// an update is available, and the client's version label. Called with (available, version);
// keeps its state in window.vantroPortalUpdate and follows the page's changes while needed.
(function (available, version) {
  var state = window.vantroPortalUpdate;
  if (!state) {
    state = window.vantroPortalUpdate = { available: false, version: "", badge: null, label: null, observer: null };
    var badge = document.createElement("a");
    badge.href = "/vantro/atualizar";
    badge.className = "vantro-update-badge";
    badge.title = "Atualizar Vantro";
    badge.setAttribute("aria-label", "Atualização disponível");
    badge.style.cssText = "display:inline-flex;align-items:center;justify-content:center;width:28px;" +
      "height:28px;margin-right:8px;border-radius:50%;background:#2f7cf6;color:#fff;text-decoration:none;" +
      "font:bold 16px sans-serif;vertical-align:middle";
    var arrow = document.createElement("span");
    arrow.textContent = "\u2193";
    arrow.style.display = "inline-block";
    badge.appendChild(arrow);
    var reduced = window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
    if (!reduced && arrow.animate) {
      arrow.animate([{ transform: "translateY(0)" }, { transform: "translateY(3px)" }, { transform: "translateY(0)" }],
                    { duration: 1400, iterations: Infinity });
    }
    var label = document.createElement("div");
    label.className = "vantro-version-label";
    label.style.cssText = "position:fixed;right:8px;bottom:6px;font:11px sans-serif;color:rgba(255,255,255,.7);" +
      "pointer-events:none;z-index:2147483647";
    state.badge = badge;
    state.label = label;
    state.refresh = function () {
      var path = location.pathname;
      var productPath = path === "/vantro" || path.indexOf("/vantro/") === 0;
      var clock = document.querySelector(".vantro-header .vantro-clock");
      if (state.available && productPath && clock && clock.parentNode) {
        if (state.badge.nextSibling !== clock || state.badge.parentNode !== clock.parentNode) {
          clock.parentNode.insertBefore(state.badge, clock);
        }
      } else if (state.badge.parentNode) {
        state.badge.parentNode.removeChild(state.badge);
      }
      if (state.version && clock && document.body) {
        state.label.textContent = "v" + state.version;
        if (state.label.parentNode !== document.body) document.body.appendChild(state.label);
      } else if (state.label.parentNode) {
        state.label.parentNode.removeChild(state.label);
      }
    };
  }
  state.available = available === true;
  state.version = typeof version === "string" ? version : "";
  if (state.available || state.version) {
    if (!state.observer) {
      state.observer = new MutationObserver(function () { state.refresh(); });
      state.observer.observe(document, { childList: true, subtree: true });
    }
  } else if (state.observer) {
    state.observer.disconnect();
    state.observer = null;
  }
  state.refresh();
})
