// Reads a vireo cursor log into typed columns and answers "where is the
// cursor on the frame at this video time". No DOM here, so the same code
// serves the page and anyone who wants to check a log by hand.
"use strict";

const VireoCursorLog = (() => {
  class LogError extends Error {}

  const isNumber = (v) => typeof v === "number" && Number.isFinite(v);

  function numberColumn(data, key, n) {
    const source = data[key];
    if (!Array.isArray(source)) throw new LogError(`"${key}" is missing or not an array`);
    if (source.length !== n) {
      throw new LogError(`"${key}" has ${source.length} entries but "t" has ${n}`);
    }
    const column = new Float64Array(n);
    for (let i = 0; i < n; i++) {
      const v = source[i];
      if (!isNumber(v)) throw new LogError(`"${key}"[${i}] is not a number`);
      column[i] = v;
    }
    return column;
  }

  function point(value, a, b, what) {
    if (!value || !isNumber(value[a]) || !isNumber(value[b])) {
      throw new LogError(`${what} needs numeric "${a}" and "${b}"`);
    }
    return { [a]: value[a], [b]: value[b] };
  }

  function parseShape(value, i) {
    if (!value || typeof value !== "object" || typeof value.id !== "string" || value.id === "") {
      throw new LogError(`shape ${i} has no "id"`);
    }
    const hotspot = point(value.hotspot, "x", "y", `shape ${i} ("${value.id}") "hotspot"`);
    const size = point(value.size, "w", "h", `shape ${i} ("${value.id}") "size"`);
    if (!(size.w > 0 && size.h > 0)) throw new LogError(`shape ${i} ("${value.id}") has an empty "size"`);
    return { id: value.id, hotspot, size, custom: value.custom === true };
  }

  // The whole file's text in, a log out; a LogError names the first fault.
  function parse(text) {
    let data;
    try {
      data = JSON.parse(text);
    } catch (e) {
      throw new LogError(`not valid JSON (${e.message})`);
    }
    if (!data || typeof data !== "object" || Array.isArray(data)) throw new LogError("not a JSON object");
    if (data.version !== 1) throw new LogError(`"version" is ${JSON.stringify(data.version)}, expected 1`);
    if (data.clock !== "video-pts") throw new LogError(`"clock" is ${JSON.stringify(data.clock)}, expected "video-pts"`);
    if (!Array.isArray(data.t)) throw new LogError('"t" is missing or not an array');
    const n = data.t.length;
    const t = numberColumn(data, "t", n);
    const x = numberColumn(data, "x", n);
    const y = numberColumn(data, "y", n);
    const sIndex = numberColumn(data, "s", n);

    if (!Array.isArray(data.shapes)) throw new LogError('"shapes" is missing or not an array');
    const shapes = data.shapes.map(parseShape);

    const s = new Int32Array(n);
    for (let i = 0; i < n; i++) {
      // Lookups are binary searches: a time that goes back would hide samples.
      if (i > 0 && t[i] < t[i - 1]) throw new LogError(`"t" goes backwards at sample ${i}`);
      const k = sIndex[i];
      if (!Number.isInteger(k) || k < 0 || k >= shapes.length) {
        throw new LogError(`"s"[${i}] is ${k}, but there are ${shapes.length} shapes`);
      }
      s[i] = k;
    }

    const screen = data.screen;
    if (!screen || typeof screen !== "object") throw new LogError('"screen" is missing');
    const r = screen.rect;
    if (!r || ![r.x, r.y, r.width, r.height].every(isNumber) || !(r.width > 0 && r.height > 0)) {
      throw new LogError('"screen.rect" needs numeric x, y and a positive width and height');
    }
    if (!isNumber(screen.scale) || !(screen.scale > 0)) throw new LogError('"screen.scale" is not a positive number');

    const pauses = Array.isArray(data.pauses) ? data.pauses : null;
    if (!pauses) throw new LogError('"pauses" is missing or not an array');
    pauses.forEach((p, i) => {
      if (!p || !isNumber(p.at) || !isNumber(p.durationMs)) throw new LogError(`pause ${i} needs numeric "at" and "durationMs"`);
    });
    if (!isNumber(data.sampleHz)) throw new LogError('"sampleHz" is not a number');

    return {
      count: n, t, x, y, s, shapes,
      rect: { x: r.x, y: r.y, width: r.width, height: r.height },
      scale: screen.scale,
      displayId: screen.displayId,
      startUnixMs: isNumber(data.startUnixMs) ? data.startUnixMs : null,
      pauses: pauses.map((p) => ({ at: p.at, durationMs: p.durationMs })),
      sampleHz: data.sampleHz,
    };
  }

  // The log holds a sample only when the pointer or its shape changed, so
  // the cursor on a frame is the last sample at or before the frame's time.
  // Times are written with one decimal: half of that absorbs the rounding.
  function sampleAt(log, ms) {
    const t = log.t;
    const limit = ms + 0.05;
    let lo = 0, hi = t.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (t[mid] <= limit) lo = mid + 1; else hi = mid;
    }
    return lo - 1;
  }

  // Output size in pixels of a length in points, as the recorder rounds it.
  function evenPixels(points, scale) {
    const half = points * scale * 0.5;
    const n = Math.sign(half) * Math.round(Math.abs(half));
    return 2 * n < 3 ? 2 : 2 * n;
  }

  return { LogError, parse, sampleAt, evenPixels };
})();

if (typeof module !== "undefined") module.exports = VireoCursorLog;
