// The preview page: plays a recording and draws the cursor over it from the
// cursor log, the way a host application would.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const video = $("video");
  const overlay = $("overlay");
  const ctx = overlay.getContext("2d");
  const stage = $("stage");

  const state = {
    log: null,          // parsed cursor log
    logName: "",
    images: [],         // per shape: { bitmap, url }, or null (drawn as a marker)
    lastMediaMs: null,  // video time of the frame on screen
    lastIndex: -2,      // sample drawn last (-1: before the first sample)
    messages: [],
  };
  // Figures for the benchmark and for whoever opens the developer tools.
  const stats = { loadMs: null, parseMs: null, frames: 0, maxDrawMs: 0, lastDrawMs: 0, totalDrawMs: 0 };

  // ---- messages -----------------------------------------------------------

  function report(kind, text) {
    state.messages.push({ kind, text });
    const box = $("message");
    box.hidden = false;
    box.className = state.messages.some((m) => m.kind === "error") ? "error" : "warning";
    box.textContent = state.messages.map((m) => m.text).join("\n");
  }

  function clearMessages(prefix) {
    state.messages = state.messages.filter((m) => !m.text.startsWith(prefix));
    const box = $("message");
    box.hidden = state.messages.length === 0;
    box.className = state.messages.some((m) => m.kind === "error") ? "error" : "warning";
    box.textContent = state.messages.map((m) => m.text).join("\n");
  }

  // A fault in this page must still leave a readable page.
  window.addEventListener("error", (e) => report("error", `The preview page failed: ${e.message}`));
  window.addEventListener("unhandledrejection", (e) => report("error", `The preview page failed: ${e.reason}`));

  // ---- formatting ---------------------------------------------------------

  function clockText(ms) {
    if (!Number.isFinite(ms) || ms < 0) ms = 0;
    const m = Math.floor(ms / 60000);
    const s = (ms - m * 60000) / 1000;
    return `${m}:${s.toFixed(3).padStart(6, "0")}`;
  }

  function setFacts(list, rows) {
    list.replaceChildren();
    for (const [name, value] of rows) {
      const dt = document.createElement("dt");
      dt.textContent = name;
      const dd = document.createElement("dd");
      dd.textContent = value;
      list.append(dt, dd);
    }
  }

  // ---- the cursor log -----------------------------------------------------

  // sources: { logText: () => Promise<string>, logName, customImage(name), stdImage(name) }
  // where the image functions give a URL or null.
  async function loadLog(sources) {
    const started = performance.now();
    clearMessages("The cursor log");
    clearMessages("No image");
    state.log = null;
    state.images = [];
    let text;
    try {
      text = await sources.logText();
    } catch (e) {
      report("error", `The cursor log ${sources.logName} could not be loaded: ${e.message}`);
      showLogFacts();
      return;
    }
    let log;
    const parsing = performance.now();
    try {
      log = VireoCursorLog.parse(text);
      stats.parseMs = performance.now() - parsing;
    } catch (e) {
      if (!(e instanceof VireoCursorLog.LogError)) throw e;
      report("error", `The cursor log ${sources.logName} is damaged: ${e.message}`);
      showLogFacts();
      return;
    }
    state.images = await Promise.all(log.shapes.map((shape) => {
      const name = shape.custom ? `${shape.id}.png` : `std-${shape.id}.png`;
      const url = shape.custom ? sources.customImage(name) : sources.stdImage(name);
      return loadImage(url);
    }));
    state.log = log;
    state.logName = sources.logName;
    stats.loadMs = performance.now() - started;

    const missing = log.shapes.filter((_, i) => !state.images[i]).map((s) => s.custom ? `${s.id}.png` : `std-${s.id}.png`);
    if (missing.length) {
      report("warning", `No image for ${missing.join(", ")}: drawn as a marker at the hot spot. ` +
        "Custom shapes are in the recording's cursor image folder; write the standard ones with " +
        "`vireo --cursor-shapes <folder>`.");
    }
    showLogFacts();
    showShapes();
    showPauses();
    state.lastIndex = -2;
    redraw();
  }

  function loadImage(url) {
    if (!url) return Promise.resolve(null);
    return new Promise((resolve) => {
      const image = new Image();
      // Decoded up front: a first drawImage of a PNG would decode it inside a frame.
      image.onload = () => createImageBitmap(image).then((bitmap) => resolve({ bitmap, url }), () => resolve(null));
      image.onerror = () => resolve(null);
      image.src = url;
    });
  }

  function showLogFacts() {
    const log = state.log;
    if (!log) {
      setFacts($("log-facts"), [["Status", "no usable log"]]);
      return;
    }
    const r = log.rect;
    const pw = VireoCursorLog.evenPixels(r.width, log.scale);
    const ph = VireoCursorLog.evenPixels(r.height, log.scale);
    const rows = [
      ["File", state.logName],
      ["Samples", String(log.count)],
      ["Shapes", String(log.shapes.length)],
      ["Rate", `${log.sampleHz} Hz`],
      ["Last sample", clockText(log.count ? log.t[log.count - 1] : 0)],
      ["Captured area", `${r.x}, ${r.y}, ${r.width} × ${r.height} pt`],
      ["Scale", `${log.scale} (video ${pw} × ${ph} px)`],
      ["Display", String(log.displayId)],
      ["Started", log.startUnixMs === null ? "unknown" : new Date(log.startUnixMs).toISOString()],
      ["Pauses", log.pauses.length ? log.pauses.map((p) => `${clockText(p.at)} (${p.durationMs} ms)`).join(", ") : "none"],
      ["Load time", `${stats.loadMs.toFixed(1)} ms`],
    ];
    if (video.videoWidth && (Math.abs(video.videoWidth - pw) > 2 || Math.abs(video.videoHeight - ph) > 2)) {
      rows.push(["Mismatch", `the video is ${video.videoWidth} × ${video.videoHeight} px`]);
    }
    setFacts($("log-facts"), rows);
  }

  function showShapes() {
    const list = $("shape-list");
    list.replaceChildren();
    state.log.shapes.forEach((shape, i) => {
      const li = document.createElement("li");
      const image = state.images[i];
      let icon;
      if (image) {
        icon = document.createElement("img");
        icon.src = image.url;
        icon.alt = "";
      } else {
        icon = document.createElement("span");
        icon.className = "no-image";
        icon.title = "no image";
      }
      const text = document.createElement("span");
      text.textContent = `${i}: ${shape.id}${shape.custom ? " (custom)" : ""} — hot spot ${shape.hotspot.x}, ${shape.hotspot.y}; ${shape.size.w} × ${shape.size.h} pt`;
      li.append(icon, text);
      list.append(li);
    });
  }

  // ---- drawing ------------------------------------------------------------

  function fitOverlay() {
    const dpr = window.devicePixelRatio || 1;
    const w = video.clientWidth, h = video.clientHeight;
    overlay.style.width = `${w}px`;
    overlay.style.height = `${h}px`;
    overlay.width = Math.round(w * dpr);
    overlay.height = Math.round(h * dpr);
    state.lastIndex = -2;
    redraw();
  }

  function redraw() {
    if (state.lastMediaMs !== null) drawAt(state.lastMediaMs);
    else if (video.readyState >= 1) drawAt(video.currentTime * 1000);
  }

  // Draws the cursor of the frame whose presentation time is `mediaMs`.
  function drawAt(mediaMs) {
    const began = performance.now();
    state.lastMediaMs = mediaMs;
    const log = state.log;
    const index = log && video.videoWidth ? VireoCursorLog.sampleAt(log, mediaMs) : -1;
    if (index !== state.lastIndex) {
      ctx.clearRect(0, 0, overlay.width, overlay.height);
      if (index >= 0 && $("show-cursor").checked) {
        // Log positions are global display points; the video shows the
        // captured area at `scale` pixels per point.
        const k = overlay.width / video.videoWidth;  // canvas pixels per video pixel
        const shape = log.shapes[log.s[index]];
        const unit = log.scale * k;                   // canvas pixels per point
        const hx = (log.x[index] - log.rect.x) * unit;
        const hy = (log.y[index] - log.rect.y) * unit;
        const image = state.images[log.s[index]];
        if (image) {
          ctx.drawImage(image.bitmap, hx - shape.hotspot.x * unit, hy - shape.hotspot.y * unit,
            shape.size.w * unit, shape.size.h * unit);
        } else {
          drawMarker(hx, hy);
        }
      }
      if (index >= 0) showNow(index);
      state.lastIndex = index;
    }
    const took = performance.now() - began;
    stats.frames++;
    stats.lastDrawMs = took;
    stats.totalDrawMs += took;
    if (took > stats.maxDrawMs) stats.maxDrawMs = took;
    showTime(mediaMs);
  }

  function drawMarker(x, y) {
    ctx.save();
    ctx.lineWidth = 2;
    ctx.strokeStyle = "#ff00ff";
    ctx.beginPath();
    ctx.arc(x, y, 7, 0, 2 * Math.PI);
    ctx.moveTo(x - 11, y); ctx.lineTo(x + 11, y);
    ctx.moveTo(x, y - 11); ctx.lineTo(x, y + 11);
    ctx.stroke();
    ctx.restore();
  }

  let currentShapeRow = null;
  let nowCells = null;
  function showNow(index) {
    const log = state.log;
    const shape = log.shapes[log.s[index]];
    // Runs on every frame the sample changes: only text nodes are touched.
    if (!nowCells) {
      setFacts($("now-facts"), [["Sample", ""], ["Position", ""], ["Shape", ""]]);
      nowCells = [...$("now-facts").querySelectorAll("dd")];
    }
    nowCells[0].textContent = `${index} at ${log.t[index]} ms`;
    nowCells[1].textContent = `${log.x[index]}, ${log.y[index]} pt`;
    nowCells[2].textContent = shape.id;
    const row = $("shape-list").children[log.s[index]] || null;
    if (row !== currentShapeRow) {
      if (currentShapeRow) currentShapeRow.classList.remove("current");
      if (row) row.classList.add("current");
      currentShapeRow = row;
    }
  }

  // ---- playback and the time bar -------------------------------------------

  function durationMs() {
    if (Number.isFinite(video.duration) && video.duration > 0) return video.duration * 1000;
    const log = state.log;
    return log && log.count ? log.t[log.count - 1] : 0;
  }

  function showTime(ms) {
    const total = durationMs();
    $("progress").style.width = total > 0 ? `${Math.min(100, (ms / total) * 100)}%` : "0";
    $("clock").textContent = `${clockText(ms)} / ${clockText(total)}`;
  }

  function showPauses() {
    const bar = $("timebar");
    bar.querySelectorAll(".pause-mark").forEach((m) => m.remove());
    const total = durationMs();
    if (!state.log || !(total > 0)) return;
    for (const p of state.log.pauses) {
      const mark = document.createElement("div");
      mark.className = "pause-mark";
      mark.style.left = `${Math.min(100, (p.at / total) * 100)}%`;
      mark.title = `paused at ${clockText(p.at)} for ${p.durationMs} ms`;
      bar.append(mark);
    }
  }

  // The cursor follows the frame actually presented, not the clock, where
  // the browser says which frame that is.
  if ("requestVideoFrameCallback" in HTMLVideoElement.prototype) {
    const onFrame = (_, meta) => {
      drawAt(meta.mediaTime * 1000);
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  } else {
    const onAnimationFrame = () => {
      if (video.readyState >= 2) drawAt(video.currentTime * 1000);
      requestAnimationFrame(onAnimationFrame);
    };
    requestAnimationFrame(onAnimationFrame);
  }

  function seekToFraction(event) {
    const box = $("timebar").getBoundingClientRect();
    const f = Math.min(1, Math.max(0, (event.clientX - box.left) / box.width));
    if (Number.isFinite(video.duration)) video.currentTime = f * video.duration;
  }
  $("timebar").addEventListener("pointerdown", (e) => {
    $("timebar").setPointerCapture(e.pointerId);
    seekToFraction(e);
  });
  $("timebar").addEventListener("pointermove", (e) => {
    if ($("timebar").hasPointerCapture(e.pointerId)) seekToFraction(e);
  });
  $("play").addEventListener("click", () => (video.paused ? video.play() : video.pause()));
  video.addEventListener("play", () => ($("play").textContent = "Pause"));
  video.addEventListener("pause", () => ($("play").textContent = "Play"));
  $("show-cursor").addEventListener("change", () => {
    state.lastIndex = -2;
    redraw();
  });
  document.addEventListener("keydown", (e) => {
    if (e.key === " " && e.target === document.body) {
      e.preventDefault();
      $("play").click();
    }
  });

  video.addEventListener("loadedmetadata", () => {
    stage.classList.add("loaded");
    $("play").disabled = false;
    fitOverlay();
    showPauses();
    if (state.log) showLogFacts();
  });
  new ResizeObserver(fitOverlay).observe(video);

  const videoErrors = {
    1: "loading was aborted",
    2: "a network error stopped the download",
    3: "the file is damaged or uses a format this browser cannot decode",
    4: "the file is missing, is not a video, or uses a format this browser does not play",
  };
  let videoName = "";
  video.addEventListener("error", () => {
    const code = video.error ? video.error.code : 0;
    report("error", `The recording ${videoName} could not be played: ${videoErrors[code] || "unknown error"}` +
      (video.error && video.error.message ? ` (${video.error.message})` : ""));
  });

  function openVideo(url, name) {
    clearMessages("The recording");
    videoName = name;
    state.lastMediaMs = null;
    video.src = url;
  }

  // ---- sources: URL parameters or file pickers ------------------------------

  async function fetchText(url) {
    const response = await fetch(url);
    if (!response.ok) throw new Error(`HTTP ${response.status} ${response.statusText}`.trim());
    return response.text();
  }

  function folderUrl(value) {
    return value.endsWith("/") ? value : `${value}/`;
  }

  // ?video=rec.mp4 alone finds rec.cursor.json and rec-cursors/ beside it,
  // the names the self-test writes.
  function openFromParams() {
    const params = new URLSearchParams(location.search);
    const videoParam = params.get("video");
    if (!videoParam && !params.get("log")) return;
    const stem = videoParam ? videoParam.replace(/\.[^./]*$/, "") : "";
    const logParam = params.get("log") || `${stem}.cursor.json`;
    const cursorsParam = folderUrl(params.get("cursors") || `${stem}-cursors`);
    const stdParam = params.get("std") ? folderUrl(params.get("std")) : cursorsParam;
    if (videoParam) openVideo(videoParam, videoParam);
    loadLog({
      logName: logParam,
      logText: () => fetchText(logParam),
      customImage: (name) => cursorsParam + encodeURIComponent(name),
      stdImage: (name) => stdParam + encodeURIComponent(name),
    });
  }

  const picked = { logFile: null, cursorFiles: new Map(), stdFiles: new Map() };

  function fileMap(input) {
    const map = new Map();
    for (const file of input.files) map.set(file.name, URL.createObjectURL(file));
    return map;
  }

  function loadPickedLog() {
    if (!picked.logFile) return;
    const file = picked.logFile;
    const custom = (name) => picked.cursorFiles.get(name) || picked.stdFiles.get(name) || null;
    const std = (name) => picked.stdFiles.get(name) || picked.cursorFiles.get(name) || null;
    loadLog({ logName: file.name, logText: () => file.text(), customImage: custom, stdImage: std });
  }

  $("pick-video").addEventListener("change", (e) => {
    const file = e.target.files[0];
    if (file) openVideo(URL.createObjectURL(file), file.name);
  });
  $("pick-log").addEventListener("change", (e) => {
    picked.logFile = e.target.files[0] || null;
    loadPickedLog();
  });
  $("pick-cursors").addEventListener("change", (e) => {
    picked.cursorFiles = fileMap(e.target);
    loadPickedLog();
  });
  $("pick-std").addEventListener("change", (e) => {
    picked.stdFiles = fileMap(e.target);
    loadPickedLog();
  });

  // For tests, benchmarks and the developer tools: seek and wait until the
  // cursor of the new frame is drawn.
  function seek(ms) {
    return new Promise((resolve) => {
      let done = false;
      const finish = () => {
        if (done) return;
        done = true;
        requestAnimationFrame(() => requestAnimationFrame(() => resolve(state.lastMediaMs)));
      };
      video.addEventListener("seeked", () => {
        if ("requestVideoFrameCallback" in video) {
          video.requestVideoFrameCallback(finish);
          setTimeout(finish, 500);  // the frame may have been presented before "seeked"
        } else {
          finish();
        }
      }, { once: true });
      video.currentTime = ms / 1000;
    });
  }

  window.vireoPreview = { state, stats, seek, video };
  openFromParams();
})();
