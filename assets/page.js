/* The page script: draws every chart and switches its value labels.
   The page writes this function in its last script element, called with
   the charts, a list of {id, spec, labeled, data}, which it parses from the
   JSON data block before it: the browser reads a large JSON text far faster
   than the same text as a script literal. It reads vega and vegaEmbed,
   which the libraries before it define, and exposes one global object,
   window.__orviViews: chart id to the view drawn there. */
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

  // A tooltip value formatted when the tooltip shows it. The chart library
  // formats the tooltip values of every mark while it draws, twice when the
  // chart fits its width: on a chart of many marks that is a large share of
  // the drawing, for tooltips hardly any reader opens. The formatter is made
  // at once, so that a bad format string fails the drawing as before.
  function Deferred(formatter, value) {
    this.formatter = formatter;
    this.value = value;
  }
  Deferred.prototype.toString = function () {
    return this.formatter(this.value);
  };
  // Inside an object or a list of a tooltip, shown as JSON, it is the text.
  Deferred.prototype.toJSON = Deferred.prototype.toString;

  var deferredNames = {};
  var deferring = typeof vega === "object" && typeof vega.expressionFunction === "function";
  if (deferring) {
    ["format", "timeFormat", "utcFormat"].forEach(function (method) {
      var name = "orviDeferred_" + method;
      deferredNames[method] = name;
      // The library's own functions of these names give "null" for a null
      // value and otherwise the locale's formatter applied to the value.
      vega.expressionFunction(name, function (value, specifier) {
        if (value === null) return "null";
        return new Deferred(this.context.dataflow.locale()[method](specifier), value);
      });
    });
  }

  // expr with every call of format, timeFormat or utcFormat made a call of
  // its deferred twin; string literals and member names stay as they are.
  var callAhead = /\s*\(/y;
  function deferCalls(expr) {
    var out = "";
    var i = 0;
    while (i < expr.length) {
      var c = expr[i];
      if (c === '"' || c === "'") {
        var j = i + 1;
        while (j < expr.length && expr[j] !== c) j += expr[j] === "\\" ? 2 : 1;
        out += expr.slice(i, j + 1);
        i = j + 1;
      } else if (/[A-Za-z_$]/.test(c)) {
        var k = i + 1;
        while (k < expr.length && /[\w$]/.test(expr[k])) k++;
        var word = expr.slice(i, k);
        var member = /\.\s*$/.test(out);
        callAhead.lastIndex = k;
        var called = callAhead.test(expr);
        out += !member && called && own(deferredNames, word) ? deferredNames[word] : word;
        i = k;
      } else {
        out += c;
        i++;
      }
    }
    return out;
  }

  function deferTooltip(entry) {
    if (entry && typeof entry === "object" && typeof entry.signal === "string") {
      entry.signal = deferCalls(entry.signal);
    }
  }

  function transparentValue(entry) {
    return !!entry && typeof entry === "object" && !Array.isArray(entry) &&
      Object.keys(entry).length === 1 && entry.value === "transparent";
  }

  // A hollow mark is filled with "transparent" so that the pointer finds it
  // inside its outline too. The canvas renderer paints that fill for every
  // mark, about a tenth of the drawing of many points, and it adds nothing
  // to the picture; a fill of opacity 0 it does not paint, yet still finds
  // the mark by it. Marks whose fill or fill opacity can be anything else,
  // and groups, which find the pointer by rules of their own, keep their
  // encoding.
  function skipTransparentFill(mark, encode) {
    if (mark.type === "group") return;
    var sets = Object.keys(encode).filter(function (set) {
      return encode[set] && typeof encode[set] === "object";
    });
    var filled = sets.filter(function (set) {
      return own(encode[set], "fill");
    });
    var plain = filled.length > 0 && sets.every(function (set) {
      var entries = encode[set];
      return !own(entries, "fillOpacity") && (!own(entries, "fill") || transparentValue(entries.fill));
    });
    if (!plain) return;
    filled.forEach(function (set) {
      encode[set].fillOpacity = { value: 0 };
    });
  }

  // The compiled chart of many marks lightened for drawing, with the same
  // look and the same tooltips: tooltips formatted on showing, transparent
  // fills not painted.
  function lightenCanvasMarks(vgSpec) {
    (function marks(list) {
      (list || []).forEach(function (mark) {
        var encode = mark && mark.encode;
        if (encode && typeof encode === "object") {
          Object.keys(encode).forEach(function (set) {
            var tooltip = encode[set] && encode[set].tooltip;
            if (Array.isArray(tooltip)) tooltip.forEach(deferTooltip);
            else deferTooltip(tooltip);
          });
          skipTransparentFill(mark, encode);
        }
        if (mark) marks(mark.marks);
      });
    })(vgSpec.marks);
    return vgSpec;
  }

  function shownValue(value, sanitize) {
    if (value instanceof Deferred) value = String(value);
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
    if (value instanceof Deferred) return shownValue(value, sanitize);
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

    var options = {
      actions: false,
      logLevel: 1,
      tooltip: { formatTooltip: formatTooltip }
    };
    // Charts of many marks ask for the canvas; only they are lightened.
    var usermeta = copy.usermeta;
    if (usermeta && usermeta.embedOptions && usermeta.embedOptions.renderer === "canvas") {
      options.patch = lightenCanvasMarks;
    }

    var container = document.getElementById(chart.id);
    var embedding;
    try {
      embedding = Promise.resolve(vegaEmbed(container, copy, options));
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
