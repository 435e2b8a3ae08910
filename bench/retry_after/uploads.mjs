// Rounds of 32 transcriptions at once through the openai package, buffered (toFile) so that the
// SDK retries a 503; the services in turn within each round. Arguments: key, audio, rounds,
// then NAME=URL for each service.
import fs from "node:fs";
import OpenAI, { toFile } from "openai";

const [apiKey, audio, roundsText, ...named] = process.argv.slice(2);
const services = named.map((pair) => pair.split(/=(.*)/s).slice(0, 2));
const bytes = fs.readFileSync(audio);
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const results = Object.fromEntries(services.map(([name]) => [name, { walls: [], medians: [] }]));
for (let round = 1; round <= Number(roundsText); round++) {
  for (const [name, baseURL] of services) {
    const client = new OpenAI({ baseURL, apiKey, maxRetries: 5 });
    const began = performance.now();
    const times = await Promise.all(Array.from({ length: 32 }, async () => {
      const start = performance.now();
      const answer = await client.audio.transcriptions.create({
        file: await toFile(bytes, "speech.wav"), model: "whisper-1" });
      if (answer.text !== "open the front door") throw new Error(`heard ${answer.text}`);
      return (performance.now() - start) / 1000;
    }));
    const wall = (performance.now() - began) / 1000;
    results[name].walls.push(wall);
    results[name].medians.push(median(times));
    console.log(`round ${round} ${name.padEnd(6)} 32 uploads in ${wall.toFixed(2)} s, ` +
      `median ${median(times).toFixed(2)} s, slowest ${Math.max(...times).toFixed(2)} s`);
  }
}
console.log("\nmedians over the rounds:");
for (const [name, { walls, medians }] of Object.entries(results)) {
  console.log(`${name.padEnd(6)} wall ${median(walls).toFixed(2)} s, median upload ` +
    `${median(medians).toFixed(2)} s`);
}
