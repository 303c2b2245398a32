/// <reference types="node" />
import { EventEmitter } from 'node:events';
import { ChildProcess } from 'node:child_process';

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The keys of the "start" command. */
export interface StartParams {
  /** Absolute path of the MP4 file. */
  out: string;
  /** Cursor log file ("~" expanded). */
  cursorOut?: string;
  /** Folder for the PNGs of custom cursor shapes ("~" expanded). */
  cursorsDir?: string;
  /** A display id from probe(); the main display when absent. */
  displayId?: number | null;
  /** Area in global display points; the whole display when absent. */
  rect?: Rect | null;
  /**
   * One window instead of a display (never with displayId or rect): an X
   * window id on X11 (a client window or its frame); on Wayland "pick": the
   * user chooses it in the desktop's screen-sharing dialog (start() waits for
   * that; the choice is kept for the next "pick"), where the probe's
   * features.windowCapture is true.
   */
  window?: number | 'pick' | null;
  /** 1 to 240; 60 when absent. */
  fps?: number;
  /** X window ids left out of the picture. */
  excludeWindowIds?: number[];
  systemAudio?: boolean;
  microphone?: boolean;
  micDeviceId?: string;
  codec?: 'auto' | 'h264' | 'hevc';
  debugShowCursor?: boolean;
  /** "pattern" records generated frames and tones instead of the display. */
  debugSource?: 'pattern' | string;
  [key: string]: unknown;
}

/** Any event line: "event" names it; the other keys depend on the event. */
export interface VireoEvent {
  event: string;
  [key: string]: unknown;
}

export interface ErrorEvent extends VireoEvent {
  event: 'error';
  message: string;
  code: string;
  fatal?: true;
}

export interface WarningEvent extends VireoEvent {
  event: 'warning';
  /** "window-missing", "no-frames-yet", "mix-failed" or "window-hidden" (a recorded window was minimised). */
  code: string;
  message: string;
}

export interface StartedEvent extends VireoEvent {
  event: 'started';
  unixMs: number;
  width: number;
  height: number;
  scale: number;
  fps: number;
  displayId: number;
  rect: Rect;
  codec: 'h264' | 'hevc';
  bitrate: number;
  cursorInVideo: boolean;
}

export interface PausedEvent extends VireoEvent {
  event: 'paused' | 'resumed';
  unixMs: number;
  videoMs: number;
}

export interface StatusEvent extends VireoEvent {
  event: 'status';
  state: 'idle' | 'starting' | 'recording' | 'paused' | 'stopping';
  version: string;
  width?: number;
  height?: number;
  scale?: number;
  /** A recorded window's current size in pixels (the video keeps its start size). */
  window?: { id: number; width: number; height: number };
  frames?: number;
  dropped?: number;
  durationMs?: number;
}

export interface ExcludedEvent extends VireoEvent {
  event: 'excluded';
  windowIds: number[];
}

export interface MixingEvent extends VireoEvent {
  event: 'mixing';
  durationMs: number;
}

export interface StoppedEvent extends VireoEvent {
  event: 'stopped';
  /** null when nothing usable was recorded. */
  out: string | null;
  cursorOut: string | null;
  durationMs: number;
  frames: number;
  /** "stop", "signal <n>", "stdin closed" or "error". */
  reason: string;
  width?: number;
  height?: number;
  dropped?: number;
  scale?: number;
  cursorSamples?: number;
  finishMs?: number;
  codec?: 'h264' | 'hevc';
  mixed?: boolean;
  mixMs?: number;
  /** false when the file stays fragmented as recorded (warning "file-not-final", exit code 3). */
  final?: boolean;
  error?: string;
  audioTracks?: number;
  limitedSamples?: number;
}

/** What stop() and close() resolve with once vireo has ended. */
export interface StopResult {
  /** null only after close() of an idle session, which ends without the event. */
  stopped: StoppedEvent | null;
  /** 0 done, 1 nothing recorded, 2 fatal error, 3 file not completed, 4 finishing took too long. */
  exitCode: number | null;
  signal: NodeJS.Signals | null;
  /** The exit code in words, e.g. "done". */
  meaning: string;
  /** The fatal error that ended the recording, if one did. */
  fatal: ErrorEvent | null;
  /** Errors written while finishing that answer no command ("no-frames", "cursor-failed"). */
  errors: ErrorEvent[];
}

export interface ExitInfo {
  code: number | null;
  signal: NodeJS.Signals | null;
  meaning: string;
  stopped: StoppedEvent | null;
  fatal: ErrorEvent | null;
}

export interface ReadyInfo {
  version: string;
  system: string;
}

/**
 * The error a promise rejects with: vireo's error event (message, code,
 * fatal), or one of this module's codes: "ended" (vireo ended before
 * answering), "spawn-failed", "not-ready", "timeout", "probe-failed".
 */
export class VireoError extends Error {
  code: string;
  fatal?: boolean;
  event?: ErrorEvent;
  exitCode?: number | null;
  signal?: NodeJS.Signals | null;
}

export interface VireoOptions {
  /** Path of the binary; "vireo" on PATH when absent. */
  binary?: string;
  env?: NodeJS.ProcessEnv;
  cwd?: string;
  /** Kill vireo when its ready line does not come in time (15000 ms; 0 waits forever). */
  readyTimeoutMs?: number;
}

export interface ProbeOptions {
  binary?: string;
  env?: NodeJS.ProcessEnv;
  /** 30000 ms when absent. */
  timeoutMs?: number;
}

export interface ProbeReport {
  version: string;
  displays: Array<{ id: number; [key: string]: unknown }>;
  [key: string]: unknown;
}

export interface VireoEvents {
  ready: [ReadyInfo];
  event: [VireoEvent];
  warning: [WarningEvent];
  fatal: [ErrorEvent];
  mixing: [MixingEvent];
  stopped: [StoppedEvent];
  log: [string];
  exit: [ExitInfo];
}

export class Vireo extends EventEmitter {
  constructor(options?: VireoOptions);
  /** Starts vireo and resolves once its ready line has come. */
  static open(options?: VireoOptions): Promise<Vireo>;

  readonly child: ChildProcess;
  readonly pid: number | undefined;
  readonly binary: string;
  /** Resolves with the ready line's version and system. */
  readonly ready: Promise<ReadyInfo>;
  readonly version: string | null;
  readonly ended: boolean;
  readonly exitCode: number | null;
  readonly signal: NodeJS.Signals | null;

  /** Resolves with "started" (the first frame is written); rejects when the start is refused or fails. */
  start(params: StartParams): Promise<StartedEvent>;
  pause(): Promise<PausedEvent>;
  resume(): Promise<PausedEvent>;
  status(): Promise<StatusEvent>;
  /** Replaces the set of windows left out of the picture. */
  exclude(windowIds: number[]): Promise<ExcludedEvent>;
  /** Stops and resolves once vireo has ended; rejects when it ended without "stopped". */
  stop(): Promise<StopResult>;
  /** Closes vireo's standard input (an idle session ends, a recording stops); resolves like stop(). */
  close(): Promise<StopResult>;
  /** Sends a signal; SIGTERM, SIGINT and SIGHUP stop a recording like "stop". */
  kill(signal?: NodeJS.Signals): boolean;

  on<K extends keyof VireoEvents>(event: K, listener: (...args: VireoEvents[K]) => void): this;
  once<K extends keyof VireoEvents>(event: K, listener: (...args: VireoEvents[K]) => void): this;
  off<K extends keyof VireoEvents>(event: K, listener: (...args: VireoEvents[K]) => void): this;
}

/** Runs `vireo --probe` once and resolves with its report. */
export function probe(options?: ProbeOptions): Promise<ProbeReport>;

/** What an exit code (or a signal) means, e.g. 0 → "done". */
export function exitMeaning(code: number | null, signal?: NodeJS.Signals | null): string;
