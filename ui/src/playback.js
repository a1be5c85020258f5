// A session's audio in the page. The web view's media engine does not load custom schemes, so the
// audio element plays `blob:` URLs made from byte ranges read over talvorin-media://session/<id>.
// The engine keeps blob media in memory (it spools only network media to disk), so the decrypted
// audio never touches the disk. To bound memory the session is cut into windows of a few minutes,
// each its own small WAV: at most the current window and the next are held, and older ones are
// revoked. Positions the page sees are session seconds; the player maps them onto windows.
// The engine's reader of blob: media can hand a parser stale bytes when its probes seek quickly (seen
// under load: a WAV header read as sample data); such a load is tried again, and a window that fails
// while playing is loaded again where it was. Single-threaded page code.
import { UiError } from './bridge.js';

const RANGE_BYTES = 1024 * 1024; // the scheme answers at most 1 MiB per request
const WAV_HEADER_BYTES = 44;
export const WINDOW_SECONDS = 180;
const LOAD_FAILED = "This session's audio could not be loaded. Try again.";
const LOAD_ATTEMPTS = 3;

export const mediaUrl = (sessionId) => `talvorin-media://session/${sessionId}`;

function wavHeader(sampleRate, channels, bitsPerSample, dataBytes) {
  const view = new DataView(new ArrayBuffer(WAV_HEADER_BYTES));
  const ascii = (at, word) => [...word].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  const blockAlign = channels * (bitsPerSample / 8);
  ascii(0, 'RIFF');
  view.setUint32(4, 36 + dataBytes, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, channels, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * blockAlign, true);
  view.setUint16(32, blockAlign, true);
  view.setUint16(34, bitsPerSample, true);
  ascii(36, 'data');
  view.setUint32(40, dataBytes, true);
  return view.buffer;
}

async function fetchRange(url, first, last, signal) {
  const response = await fetch(url, { headers: { Range: `bytes=${first}-${last}` }, signal, cache: 'no-store' });
  if (response.status !== 206) throw new UiError('audio_unreadable', LOAD_FAILED);
  return response.arrayBuffer();
}

// The stored audio's format, from the WAV header the scheme puts first.
async function readFormat(url, signal) {
  const response = await fetch(url, { headers: { Range: `bytes=0-${WAV_HEADER_BYTES - 1}` }, signal, cache: 'no-store' });
  if (response.status !== 206) throw new UiError('audio_unreadable', LOAD_FAILED);
  const total = Number(/\/(\d+)$/.exec(response.headers.get('content-range') ?? '')?.[1]);
  const view = new DataView(await response.arrayBuffer());
  if (view.byteLength < WAV_HEADER_BYTES || !Number.isFinite(total)) throw new UiError('audio_unreadable', LOAD_FAILED);
  const channels = view.getUint16(22, true);
  const sampleRate = view.getUint32(24, true);
  const bitsPerSample = view.getUint16(34, true);
  const frameBytes = channels * (bitsPerSample / 8);
  if (!sampleRate || !frameBytes) throw new UiError('audio_unreadable', LOAD_FAILED);
  return { sampleRate, channels, bitsPerSample, frameBytes, frames: Math.floor((total - WAV_HEADER_BYTES) / frameBytes) };
}

const once = (element, event) => new Promise((resolve, reject) => {
  const done = () => { element.removeEventListener('error', failed); resolve(); };
  const failed = () => { element.removeEventListener(event, done); reject(new UiError('audio_unreadable', LOAD_FAILED)); };
  element.addEventListener(event, done, { once: true });
  element.addEventListener('error', failed, { once: true });
});

// Listeners get {time, playing, loading, error} on every change and, while playing, every frame.
export class SessionAudio {
  #url;
  #element;
  #abort = new AbortController();
  #format = null;
  #windows = new Map(); // window index -> Promise<blob URL>
  #urls = new Map(); // window index -> blob URL, for revoking
  #current = -1; // the window the element holds
  #pending = null; // the session time a seek is heading for
  #wantPlay = false;
  #listeners = new Set();
  #frame = 0;
  #loading = false;
  #error = null;
  #disposed = false;
  #inLoad = false;
  #lastTime = 0;

  constructor(sessionId, element, duration) {
    this.#url = mediaUrl(sessionId);
    this.#element = element;
    this.duration = duration;
    element.preload = 'auto';
    element.addEventListener('ended', () => this.#onEnded());
    element.addEventListener('pause', () => this.#emit());
    element.addEventListener('play', () => { this.#tick(); this.#emit(); });
    element.addEventListener('seeked', () => this.#emit());
    element.addEventListener('error', () => this.#recover());
  }

  get playing() { return this.#wantPlay; }
  get time() {
    if (this.#pending !== null || this.#current < 0) return this.#pending ?? 0;
    return Math.min(this.duration, this.#current * WINDOW_SECONDS + this.#element.currentTime);
  }

  subscribe(listener) {
    this.#listeners.add(listener);
    listener(this.#state());
    return () => this.#listeners.delete(listener);
  }

  async play() {
    this.#wantPlay = true;
    this.#emit();
    if (this.#current < 0 || this.#pending !== null) await this.seek(this.#pending ?? this.time);
    else await this.#element.play().catch(() => {});
  }

  pause() {
    this.#wantPlay = false;
    this.#element.pause();
    this.#emit();
  }

  toggle() { return this.#wantPlay ? this.pause() : this.play(); }
  skip(seconds) { return this.seek(this.time + seconds); }

  async seek(seconds) {
    const target = Math.max(0, Math.min(this.duration, seconds));
    this.#pending = target;
    this.#emit();
    try {
      const format = await this.#readFormat();
      const lastWindow = Math.max(0, Math.ceil(format.frames / format.sampleRate / WINDOW_SECONDS) - 1);
      const index = Math.min(lastWindow, Math.floor(target / WINDOW_SECONDS));
      if (index !== this.#current) {
        this.#setLoading(true);
        this.#current = -1;
        const url = await this.#window(index);
        if (this.#pending !== target || this.#disposed) return;
        await this.#load(url);
        if (this.#pending !== target || this.#disposed) return;
        this.#current = index;
        this.#forgetWindowsBut(index);
      }
      if (this.#pending !== target || this.#disposed) return;
      // One seek at a time: the engine can stall its page thread when a seek lands on one still running.
      if (this.#element.seeking) await once(this.#element, 'seeked');
      if (this.#pending !== target || this.#disposed) return;
      this.#element.currentTime = target - index * WINDOW_SECONDS;
      this.#pending = null;
      this.#error = null;
      if (this.#wantPlay) await this.#element.play().catch(() => {});
    } catch (error) {
      if (this.#disposed || error?.name === 'AbortError') return;
      this.#pending = null;
      this.#wantPlay = false;
      this.#error = error;
    } finally {
      this.#setLoading(false);
      this.#emit();
    }
  }

  dispose() {
    this.#disposed = true;
    this.#abort.abort();
    cancelAnimationFrame(this.#frame);
    this.#element.pause();
    this.#element.removeAttribute('src');
    this.#element.load();
    for (const url of this.#urls.values()) URL.revokeObjectURL(url);
    this.#urls.clear();
    this.#windows.clear();
    this.#listeners.clear();
  }

  async #load(url) {
    this.#inLoad = true;
    try {
      for (let attempt = 1; ; attempt += 1) {
        this.#element.src = url;
        try {
          // Seeking before the first data is decoded can stall the engine; wait for it.
          await once(this.#element, 'loadeddata');
          return;
        } catch (error) {
          if (attempt >= LOAD_ATTEMPTS || this.#disposed) throw error;
        }
      }
    } finally {
      this.#inLoad = false;
    }
  }

  // A window that fails after it loaded (a seek inside it read stale bytes) is loaded again.
  #recover() {
    if (this.#disposed || this.#inLoad || this.#current < 0) return;
    this.#current = -1;
    this.seek(this.#lastTime);
  }

  #readFormat() {
    this.#format ??= readFormat(this.#url, this.#abort.signal).catch((error) => {
      this.#format = null;
      throw error;
    });
    return this.#format;
  }

  // Window `index` as a blob URL: its frames read in consecutive ranges, so the desktop keeps
  // decoding forward instead of reopening the stream for every range.
  #window(index) {
    if (!this.#windows.has(index)) {
      const load = (async () => {
        const format = await this.#readFormat();
        const framesPerWindow = WINDOW_SECONDS * format.sampleRate;
        const firstFrame = index * framesPerWindow;
        const endFrame = Math.min(format.frames, firstFrame + framesPerWindow);
        const first = WAV_HEADER_BYTES + firstFrame * format.frameBytes;
        const end = WAV_HEADER_BYTES + endFrame * format.frameBytes;
        const parts = [wavHeader(format.sampleRate, format.channels, format.bitsPerSample, end - first)];
        for (let at = first; at < end; at += RANGE_BYTES) {
          parts.push(await fetchRange(this.#url, at, Math.min(end, at + RANGE_BYTES) - 1, this.#abort.signal));
        }
        const url = URL.createObjectURL(new Blob(parts, { type: 'audio/wav' }));
        if (this.#disposed) URL.revokeObjectURL(url);
        else this.#urls.set(index, url);
        return url;
      })();
      load.catch(() => this.#windows.delete(index));
      this.#windows.set(index, load);
    }
    return this.#windows.get(index);
  }

  #forgetWindowsBut(index) {
    for (const [other, url] of this.#urls) {
      if (other === index || other === index + 1) continue;
      URL.revokeObjectURL(url);
      this.#urls.delete(other);
      this.#windows.delete(other);
    }
  }

  #onEnded() {
    const next = this.#current + 1;
    if (next * WINDOW_SECONDS < this.duration - 0.01) {
      this.seek(next * WINDOW_SECONDS);
      return;
    }
    this.#wantPlay = false;
    this.#emit();
  }

  // While playing: the next window is fetched half-way through this one, and listeners hear the time.
  #tick() {
    cancelAnimationFrame(this.#frame);
    const step = () => {
      if (this.#disposed || this.#element.paused) return;
      if (this.#element.currentTime > WINDOW_SECONDS / 2 && (this.#current + 1) * WINDOW_SECONDS < this.duration) {
        this.#window(this.#current + 1).catch(() => {});
      }
      this.#emit();
      this.#frame = requestAnimationFrame(step);
    };
    this.#frame = requestAnimationFrame(step);
  }

  #setLoading(loading) {
    this.#loading = loading;
  }

  #state() {
    const time = this.time;
    if (this.#current >= 0) this.#lastTime = time;
    return { time, playing: this.#wantPlay, loading: this.#loading, error: this.#error };
  }

  #emit() {
    const state = this.#state();
    for (const listener of [...this.#listeners]) listener(state);
  }
}
