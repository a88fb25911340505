// The record player: the platter's spin and the needle's scratch.

import { audio } from './audio.js';

export const SPIN_FROM = 0.6;
const SPIN_MS = 600;
export let spinning = null;

/** Move an element's speed from `from` to `to` over SPIN_MS, the pitch following as on a turntable. */
export function spin(a, from, to, done) {
  clearInterval(spinning);
  a.preservesPitch = false;
  a.playbackRate = from;
  const began = performance.now();
  spinning = setInterval(() => {
    const k = Math.min(1, (performance.now() - began) / SPIN_MS);
    a.playbackRate = from + (to - from) * k;
    if (k < 1) return;
    clearInterval(spinning);
    spinning = null;
    done?.();
  }, 30);
}

export function steady(a) {
  clearInterval(spinning);
  spinning = null;
  a.playbackRate = 1;
  a.preservesPitch = true;
}

let scratchContext = null;

/** A short scratch made on the spot: a burst of noise through a sweeping band-pass filter. */
export function scratchSound() {
  const Context = globalThis.AudioContext || globalThis.webkitAudioContext;
  if (!Context) return;
  try {
    scratchContext ||= new Context();
    const ctx = scratchContext;
    if (ctx.state === 'suspended') ctx.resume().catch(() => {});
    const seconds = 0.25;
    const buffer = ctx.createBuffer(1, Math.floor(ctx.sampleRate * seconds), ctx.sampleRate);
    const data = buffer.getChannelData(0);
    for (let i = 0; i < data.length; i += 1) data[i] = (Math.random() * 2 - 1) * (1 - i / data.length);
    const noise = ctx.createBufferSource();
    noise.buffer = buffer;
    const band = ctx.createBiquadFilter();
    band.type = 'bandpass';
    band.Q.value = 3;
    const t = ctx.currentTime;
    band.frequency.setValueAtTime(2400, t);
    band.frequency.exponentialRampToValueAtTime(500, t + seconds * 0.6);
    band.frequency.exponentialRampToValueAtTime(1800, t + seconds);
    const gain = ctx.createGain();
    gain.gain.value = 0.35 * (audio().volume ?? 1);
    noise.connect(band).connect(gain).connect(ctx.destination);
    noise.start(t);
  } catch {
    // no sound to make here
  }
}
