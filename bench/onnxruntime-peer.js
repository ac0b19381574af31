// The timing half of bench/onnxruntime-peer (which installs the package and picks the
// threads): onnxruntime's forward of our model, merged into Google Benchmark's JSON.
// Arguments: PEER_DIR MODEL BENCH_JSON THREADS REPETITIONS
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { createRequire } = require('module');

const RUN_NAME = 'forward/1024/onnxruntime';
const SIZE = 1024;

function fail(message) {
    console.error(`onnxruntime-peer: ${message}`);
    process.exit(1);
}

const [peerDir, modelPath, jsonPath, threadsArg, repetitionsArg] = process.argv.slice(2);
const threads = Number(threadsArg);
const repetitions = Number(repetitionsArg);
if (!peerDir || !modelPath || !jsonPath || !(threads > 0) || !(repetitions > 0))
    fail('usage: onnxruntime-peer.js PEER_DIR MODEL BENCH_JSON THREADS REPETITIONS');

const peerRequire = createRequire(path.join(peerDir, 'package.json'));
const ort = peerRequire('onnxruntime-node');
const ortVersion = peerRequire('onnxruntime-node/package.json').version;

// Smooth in both directions and different per channel, so no part of the graph sees a
// degenerate (constant or random-noise) image; the same on every run.
function inputTensor() {
    const plane = SIZE * SIZE;
    const data = new Float32Array(3 * plane);
    for (let c = 0; c < 3; ++c)
        for (let y = 0; y < SIZE; ++y)
            for (let x = 0; x < SIZE; ++x)
                data[c * plane + y * SIZE + x] =
                    0.5 * Math.sin(0.011 * x + 0.007 * y + 2.1 * c) * Math.cos(0.005 * y - 0.3 * c);
    return new ort.Tensor('float32', data, [1, 3, SIZE, SIZE]);
}

// Wall time and the process's CPU time (all threads, unlike Google Benchmark's main-thread
// cpu_time), both in milliseconds.
async function timedRun(session, feeds, outputName) {
    const cpuBefore = process.cpuUsage();
    const start = process.hrtime.bigint();
    const results = await session.run(feeds, [outputName]);
    const real = Number(process.hrtime.bigint() - start) / 1e6;
    const cpu = process.cpuUsage(cpuBefore);
    const dims = results[outputName].dims.join('x');
    if (dims !== `1x1x${SIZE}x${SIZE}`)
        fail(`output ${outputName} is ${dims}, expected 1x1x${SIZE}x${SIZE}`);
    return { real, cpu: (cpu.user + cpu.system) / 1e3 };
}

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    const middle = sorted.length >> 1;
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function mean(values) {
    return values.reduce((sum, v) => sum + v, 0) / values.length;
}

// Sample standard deviation, as Google Benchmark computes it (0 for a single run).
function stddev(values) {
    if (values.length < 2)
        return 0;
    const m = mean(values);
    return Math.sqrt(values.reduce((sum, v) => sum + (v - m) ** 2, 0) / (values.length - 1));
}

function readBenchJson() {
    if (!fs.existsSync(jsonPath))
        return {
            context: {
                date: new Date().toISOString(),
                host_name: os.hostname(),
                executable: 'bench/onnxruntime-peer',
                num_cpus: os.cpus().length,
                library_version: `onnxruntime-node ${ortVersion}`,
            },
            benchmarks: [],
        };
    let parsed;
    try {
        parsed = JSON.parse(fs.readFileSync(jsonPath, 'utf8'));
    } catch (error) {
        fail(`${jsonPath} is not readable JSON (${error.message}); left as it was`);
    }
    if (!parsed || !Array.isArray(parsed.benchmarks))
        fail(`${jsonPath} has no "benchmarks" list; left as it was`);
    return parsed;
}

// Temp file in the same folder and a rename, so a reader never sees half a file.
function writeAtomically(file, text) {
    const temp = path.join(path.dirname(file), `.${path.basename(file)}.${process.pid}.tmp`);
    try {
        fs.writeFileSync(temp, text);
        fs.renameSync(temp, file);
    } catch (error) {
        fs.rmSync(temp, { force: true });
        fail(`cannot write ${file}: ${error.message}`);
    }
}

async function main() {
    const bench = readBenchJson(); // before the timing, so a bad file fails at once
    let session;
    try {
        session = await ort.InferenceSession.create(modelPath, {
            executionProviders: ['cpu'],
            intraOpNumThreads: threads,
            interOpNumThreads: 1,
            executionMode: 'sequential',
            graphOptimizationLevel: 'all',
        });
    } catch (error) {
        fail(`onnxruntime cannot load ${modelPath}: ${error.message}`);
    }
    if (!session.inputNames.includes('input'))
        fail(`the model has inputs ${session.inputNames.join(', ')}, expected "input"`);
    const outputName = session.outputNames[0];

    const feeds = { input: inputTensor() };
    await timedRun(session, feeds, outputName); // warm-up: first-run allocations and caches
    const runs = [];
    for (let i = 0; i < repetitions; ++i)
        runs.push(await timedRun(session, feeds, outputName));
    await session.release();

    const real = runs.map(r => r.real);
    const cpu = runs.map(r => r.cpu);
    console.log(`${RUN_NAME}  threads ${threads}  median ${median(real).toFixed(1)} ms  ` +
                `(min ${Math.min(...real).toFixed(1)}, max ${Math.max(...real).toFixed(1)})`);

    const others = bench.benchmarks.filter(b => b.run_name !== RUN_NAME);
    const familyIndex = others.reduce((top, b) => Math.max(top, (b.family_index ?? -1) + 1), 0);
    const aggregates = [['median', median], ['mean', mean], ['stddev', stddev]];
    bench.benchmarks = others.concat(aggregates.map(([name, statistic]) => ({
        name: `${RUN_NAME}_${name}`,
        family_index: familyIndex,
        per_family_instance_index: 0,
        run_name: RUN_NAME,
        run_type: 'aggregate',
        repetitions,
        threads: 1,
        aggregate_name: name,
        aggregate_unit: 'time',
        iterations: repetitions,
        real_time: statistic(real),
        cpu_time: statistic(cpu),
        time_unit: 'ms',
        threads_used: threads,
    })));
    writeAtomically(jsonPath, JSON.stringify(bench, null, 2) + '\n');

    // Ours beside the peer, as ratios: on a shared machine only the same run compares.
    const peerMedian = median(real);
    for (const b of bench.benchmarks) {
        const name = (b.run_name || '').replace(/\/real_time$/, '');
        if (b.aggregate_name !== 'median' || !name.startsWith('forward/1024/') || name === RUN_NAME)
            continue;
        const ms = b.time_unit === 'ms' ? b.real_time : b.time_unit === 's' ? b.real_time * 1e3 : NaN;
        console.log(`${name.padEnd(26)} median ${ms.toFixed(1)} ms  ${(ms / peerMedian).toFixed(2)}x onnxruntime`);
    }
}

main().catch(error => fail(error.stack || String(error)));
