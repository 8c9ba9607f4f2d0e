let audio: AudioContext | undefined;

/** Two short tones: rising for good news, falling for a failure. Silent when
 *  the machine has no audio or does not allow it. */
export function playChime(good: boolean) {
  try {
    audio ??= new AudioContext();
    if (audio.state === "suspended") void audio.resume().catch(() => {});
    const start = audio.currentTime;
    const tones = good ? [660, 990] : [440, 330];
    tones.forEach((freq, i) => {
      const at = start + i * 0.12;
      const osc = audio!.createOscillator();
      const gain = audio!.createGain();
      osc.frequency.value = freq;
      gain.gain.setValueAtTime(0.08, at);
      gain.gain.exponentialRampToValueAtTime(0.0001, at + 0.16);
      osc.connect(gain).connect(audio!.destination);
      osc.start(at);
      osc.stop(at + 0.18);
    });
  } catch {
    // No audio device, or audio not allowed: the chime is skipped.
  }
}
