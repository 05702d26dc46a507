// The runtime channel check as the page calls it, through the harness on a
// bound home with the application's Pi laid out, against a bare round trip
// to the same server (a command name the table does not hold, answered by
// the dispatcher at once); alternately, so both see the same load.
//   QUILLMAR_BUILD_DIR=build/dev node bench/runtime_channel_bench.mjs
import assert from 'node:assert/strict';
import { Harness } from '../web/e2e/fixture.mjs';

const ROUNDS = Number(process.env.ROUNDS ?? 2000);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function timed(call) {
  const began = process.hrtime.bigint();
  const envelope = await call();
  return [Number(process.hrtime.bigint() - began) / 1000, envelope];
}

const harness = await Harness.start({ pi: true });
try {
  await harness.createHome();
  const first = await harness.result('inspect_runtime_channel');
  assert.equal(first.piInstalled, true, JSON.stringify(first));
  // What the check keeps by file identity is kept only for files older than
  // a second.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const channel = [];
  const bare = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    const [bareUs, missing] = await timed(() => harness.invoke('no_such_command_for_the_round_trip'));
    assert.equal(missing.ok, false);
    const [channelUs, answer] = await timed(() => harness.invoke('inspect_runtime_channel'));
    assert.equal(answer.ok, true, answer.error);
    bare.push(bareUs);
    channel.push(channelUs);
  }
  const c = median(channel);
  const b = median(bare);
  console.log(
    `inspect_runtime_channel through the harness (${ROUNDS} rounds): median ${c.toFixed(0)} µs; ` +
      `bare round trip median ${b.toFixed(0)} µs; ratio ${(c / b).toFixed(2)}×; the check's own share ${(c - b).toFixed(0)} µs`,
  );
} finally {
  await harness.stop();
}
