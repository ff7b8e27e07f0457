// Audio markers: eight 16-bit samples that carry a number through a capture and its streams
// unchanged, so that the dictation can answer the very audio message that carried one. A marker
// is a sync that neither a tone below full scale nor speech makes (full scale up, down, up,
// down), then the number's two 16-bit halves and their complements.
export const MARKER_SAMPLES = 8;
const SYNC = [32767, -32768, 32767, -32768];

export function markerSamples(id: number): Int16Array {
  if (!Number.isInteger(id) || id < 0 || id > 0xffffffff) throw new RangeError(`marker id ${id} is not a 32-bit number`);
  const hi = (id >>> 16) & 0xffff;
  const lo = id & 0xffff;
  return Int16Array.from([...SYNC, hi, lo, ~hi & 0xffff, ~lo & 0xffff], (v) => (v << 16) >> 16);
}

/** Finds the markers in s16le audio that comes in pieces, also one split across two pieces (a
 * piece may even end inside a sample). */
export class MarkerScanner {
  private tail = new Int16Array(0);
  private odd: Buffer | null = null;

  /** The ids of the markers that this piece completes, in order. */
  feed(piece: Buffer): number[] {
    const pcm = this.odd ? Buffer.concat([this.odd, piece]) : piece;
    const n = pcm.length >> 1;
    this.odd = pcm.length & 1 ? Buffer.from(pcm.subarray(pcm.length - 1)) : null;
    const s = new Int16Array(this.tail.length + n);
    s.set(this.tail);
    for (let i = 0; i < n; i++) s[this.tail.length + i] = pcm.readInt16LE(2 * i);
    const found: number[] = [];
    let i = 0;
    for (; i + MARKER_SAMPLES <= s.length; i++) {
      if (s[i] !== SYNC[0] || s[i + 1] !== SYNC[1] || s[i + 2] !== SYNC[2] || s[i + 3] !== SYNC[3]) continue;
      const hi = s[i + 4] & 0xffff;
      const lo = s[i + 5] & 0xffff;
      if ((~hi & 0xffff) !== (s[i + 6] & 0xffff) || (~lo & 0xffff) !== (s[i + 7] & 0xffff)) continue;
      found.push(hi * 0x10000 + lo);
      i += MARKER_SAMPLES - 1;
    }
    // What may begin a marker that the next message ends.
    this.tail = s.slice(Math.max(i, s.length - (MARKER_SAMPLES - 1)));
    return found;
  }
}

/** The samples as the s16le bytes a stream carries. */
export function s16le(samples: Int16Array): Buffer {
  const b = Buffer.alloc(samples.length * 2);
  samples.forEach((v, i) => b.writeInt16LE(v, i * 2));
  return b;
}
