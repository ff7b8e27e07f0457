// The dictation's audio worklet: the first input channel gathered into blocks of 4096 frames,
// each sample x turned into trunc(clamp(x × 32768, −32768, 32767)) as signed 16-bit PCM, each
// block handed to the page by transferring its buffer. Its output stays silent.
const BLOCK = 4096;

class DictationProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.block = new Int16Array(BLOCK);
    this.filled = 0;
  }

  process(inputs) {
    const input = inputs[0];
    const samples = input && input.length > 0 ? input[0] : null;
    if (!samples) return true;
    for (let i = 0; i < samples.length; i++) {
      this.block[this.filled++] = Math.trunc(Math.max(-32768, Math.min(32767, samples[i] * 32768)));
      if (this.filled === BLOCK) {
        this.port.postMessage(this.block.buffer, [this.block.buffer]);
        this.block = new Int16Array(BLOCK);
        this.filled = 0;
      }
    }
    return true;
  }
}

registerProcessor("dictation-processor", DictationProcessor);
