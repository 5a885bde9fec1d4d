/* The page script: draws every chart and switches its value labels.
   The page writes this function followed by a call with the charts JSON,
   a list of {id, spec, labeled, data}, in the page's last script element.
   It reads vegaEmbed, which the libraries before it define, and exposes one
   global object, window.__orviViews: chart id to the view drawn there. */
(function (CHARTS) {
  "use strict";

  var views = window.__orviViews;
  if (!views) {
    views = {};
    window.__orviViews = views;
  }

  var charts = {};
  CHARTS.forEach(function (chart) {
    charts[chart.id] = chart;
  });

  // The drawing generation of each chart; only the newest one may show.
  var generations = {};

  function theme() {
    return {
      font: "-apple-system, BlinkMacSystemFont, Segoe UI, sans-serif",
      axis: {
        labelColor: "#62716b",
        titleColor: "#17231f",
        gridColor: "#dbe4df",
        domainColor: "#aebdb6"
      },
      legend: { labelColor: "#17231f", titleColor: "#17231f" },
      view: { stroke: null }
    };
  }

  function own(object, key) {
    return Object.prototype.hasOwnProperty.call(object, key);
  }

  function errorText(err) {
    if (err && typeof err.message === "string") return err.message;
    return String(err);
  }

  function release(view) {
    try {
      view.finalize();
    } catch (ignored) {
      /* a view that cannot be finalized holds nothing more to release */
    }
  }

  // A spec may pass options to the embedding library through
  // usermeta.embedOptions, and that library fetches a configuration, a patch
  // or data named there by URL: of those options only the renderer passes.
  function embedUsermeta(usermeta) {
    if (!usermeta || typeof usermeta !== "object" || Array.isArray(usermeta)) return usermeta;
    var kept = {};
    Object.keys(usermeta).forEach(function (key) {
      if (key !== "embedOptions") kept[key] = usermeta[key];
    });
    var asked = usermeta.embedOptions;
    if (asked && (asked.renderer === "canvas" || asked.renderer === "svg")) {
      kept.embedOptions = { renderer: asked.renderer };
    }
    return kept;
  }

  function shownValue(value, sanitize) {
    if (value !== null && typeof value === "object") {
      try {
        value = JSON.stringify(value);
      } catch (ignored) {
        value = String(value);
      }
    }
    return sanitize(value);
  }

  // The tooltip as a table of every key and value. The library's own layout
  // makes a heading of a key named "title" and loads the value of a key named
  // "image" as a picture: column names and cells are data, never markup or
  // addresses.
  function formatTooltip(value, sanitize) {
    if (Array.isArray(value)) {
      return "[" + value.map(function (v) {
        return typeof v === "string" ? sanitize(v) : shownValue(v, sanitize);
      }).join(", ") + "]";
    }
    if (value === null || typeof value !== "object") return shownValue(value, sanitize);
    var rows = "";
    Object.keys(value).forEach(function (key) {
      if (value[key] === undefined) return;
      rows += '<tr><td class="key">' + sanitize(key) + '</td><td class="value">' +
        shownValue(value[key], sanitize) + "</td></tr>";
    });
    return rows ? "<table>" + rows + "</table>" : "{}";
  }

  // Draws chart with spec and resolves to "drawn", "failed" or "superseded".
  // A drawing that a newer one of the same chart has overtaken commits
  // nothing and leaves the container alone: it only releases its own view.
  function draw(chart, spec) {
    var generation = (generations[chart.id] || 0) + 1;
    generations[chart.id] = generation;
    var current = function () {
      return generations[chart.id] === generation;
    };

    var copy = {};
    Object.keys(spec).forEach(function (key) {
      copy[key] = spec[key];
    });
    if (own(spec, "usermeta")) copy.usermeta = embedUsermeta(spec.usermeta);
    copy.data = { name: "source", values: chart.data };
    copy.width = "container";
    var config = theme();
    if (spec.config && typeof spec.config === "object" && !Array.isArray(spec.config)) {
      Object.keys(spec.config).forEach(function (key) {
        config[key] = spec.config[key];
      });
    }
    copy.config = config;

    var container = document.getElementById(chart.id);
    var embedding;
    try {
      embedding = Promise.resolve(
        vegaEmbed(container, copy, {
          actions: false,
          logLevel: 1,
          tooltip: { formatTooltip: formatTooltip }
        })
      );
    } catch (err) {
      embedding = Promise.reject(err);
    }
    return embedding.then(
      function (result) {
        if (!current()) {
          release(result.view);
          return "superseded";
        }
        var previous = own(views, chart.id) ? views[chart.id] : null;
        if (previous && previous !== result.view) release(previous);
        views[chart.id] = result.view;
        return "drawn";
      },
      function (err) {
        if (!current()) return "superseded";
        // The container no longer shows the earlier view.
        if (own(views, chart.id)) {
          release(views[chart.id]);
          delete views[chart.id];
        }
        if (container) container.textContent = "Chart error: " + errorText(err);
        return "failed";
      }
    );
  }

  var buttons = Array.prototype.slice.call(
    document.querySelectorAll("button.labels-toggle[data-target]")
  );
  var allButton = document.getElementById("labels-toggle-all");

  function pressed(button) {
    return button.getAttribute("aria-pressed") === "true";
  }

  function setPressed(button, on) {
    button.setAttribute("aria-pressed", on ? "true" : "false");
    button.textContent = button.getAttribute(on ? "data-hide" : "data-show");
  }

  // The header button is on exactly when no chart's button is off.
  function alignAllButton() {
    if (!allButton) return;
    setPressed(
      allButton,
      buttons.every(function (button) {
        return pressed(button);
      })
    );
  }

  // Draws the variant that on asks for; the button follows only when the
  // drawing reports back: the asked state when drawn, the earlier one when
  // it failed, nothing when a newer drawing overtook it.
  function request(button, on) {
    var target = button.getAttribute("data-target");
    if (!own(charts, target)) return;
    var chart = charts[target];
    var before = pressed(button);
    var spec = on && chart.labeled ? chart.labeled : chart.spec;
    draw(chart, spec).then(function (outcome) {
      if (outcome === "superseded") return;
      setPressed(button, outcome === "drawn" ? on : before);
      alignAllButton();
    });
  }

  buttons.forEach(function (button) {
    button.addEventListener("click", function () {
      request(button, !pressed(button));
    });
  });

  if (allButton) {
    allButton.addEventListener("click", function () {
      var on = !pressed(allButton);
      buttons.forEach(function (button) {
        request(button, on);
      });
      setPressed(allButton, on);
    });
  }

  CHARTS.forEach(function (chart) {
    draw(chart, chart.spec);
  });
})
