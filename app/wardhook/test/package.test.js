// The npm package the application installs: what the tarball holds, that it installs into an
// empty folder and loads, how index.js finds the module, and that the type declarations name the
// module's functions. WARDHOOK_BUILD_DIR is the build whose wardhook.node is packed.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const root = path.resolve(__dirname, '..', '..', '..');
const build = process.env.WARDHOOK_BUILD_DIR;
const shipped = path.join(build, 'bin', 'wardhook.node');
const target = `${process.platform}-${process.arch}`;
const functions = [
  'getDefIf', 'getDefIf6', 'getDefNonVPNIf', 'getDefNonVPNIf6', 'setKillSwitch',
  'setOnDefIf6Change', 'setOnDefIfChange', 'setOnDefNonVPNIf6Change', 'setOnDefNonVPNIfChange',
  'setOurAppsPath', 'start', 'stop',
];

function withFolder(body) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'wardhook-package-'));
  try {
    return body(folder);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

// Runs JavaScript in a node child in `cwd` (an ES module with `module`) and gives its output.
function nodeEval(cwd, code, { module = false } = {}) {
  const type = module ? ['--input-type=module'] : [];
  return execFileSync(process.execPath, [...type, '-e', code], { cwd, encoding: 'utf8' });
}

// Prints the module's own property names and their types, one a line, and the IPv4 getter.
const describe = (w) => `
  for (const name of Object.getOwnPropertyNames(${w}).sort()) console.log(name, typeof ${w}[name]);
  console.log('getDefIf', ${w}.getDefIf());`;
const described = [...functions.map((name) => `${name} function`), 'getDefIf ::'];
const lines = (text) => text.split('\n').filter((line) => line !== '');

test('the tarball holds the loader, the types and the prebuilt module, and nothing else', () => {
  withFolder((folder) => {
    const tarball = execFileSync(path.join(root, 'scripts', 'package-wardhook'), [folder, build],
                                 { encoding: 'utf8' }).trim();
    const entries = execFileSync('tar', ['-tzf', tarball], { encoding: 'utf8' });
    assert.deepEqual(lines(entries).sort(), [
      'package/index.d.mts', 'package/index.d.ts', 'package/index.js', 'package/index.mjs',
      'package/package.json', `package/prebuilds/${target}/wardhook.node`,
    ]);
  });
});

test('the package installs into an empty folder and loads from CommonJS and ES modules', () => {
  withFolder((folder) => {
    const tarball = execFileSync(path.join(root, 'scripts', 'package-wardhook'), [folder, build],
                                 { encoding: 'utf8' }).trim();
    const app = path.join(folder, 'app');
    fs.mkdirSync(app);
    execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund', '--loglevel=error',
                         tarball], { cwd: app, stdio: 'ignore' });
    const required = nodeEval(app, `const w = require('wardhook'); ${describe('w')} w.stop();`);
    assert.deepEqual(lines(required), [...described, 'stop', 'stop_all_filters']);
    // By name too: the entry's named exports are the module's functions.
    const imported = nodeEval(app, `
      import * as named from 'wardhook';
      const { default: w, ...functions } = named;
      ${describe('w')}
      for (const name of Object.keys(functions).sort()) console.log(name, functions[name] === w[name]);`,
    { module: true });
    assert.deepEqual(lines(imported),
                     [...described, ...functions.map((name) => `${name} true`)]);
  });
});

test('index.js loads the prebuilt module of this platform first, then one built in place', () => {
  const real = fs.readFileSync(shipped);
  const notAModule = Buffer.from('not a shared library');
  const other = target === 'linux-x64' ? 'win32-x64' : 'linux-x64';
  const cases = [
    { name: 'prebuilt', files: { [`prebuilds/${target}`]: real }, loads: true },
    { name: 'built in place', files: { 'build/Release': real }, loads: true },
    { name: 'both', files: { [`prebuilds/${target}`]: real, 'build/Release': notAModule },
      loads: true },
    { name: 'another platform only', files: { [`prebuilds/${other}`]: real }, loads: false },
  ];
  for (const c of cases) {
    withFolder((folder) => {
      fs.copyFileSync(path.join(root, 'app', 'wardhook', 'index.js'), path.join(folder, 'index.js'));
      for (const [where, bytes] of Object.entries(c.files)) {
        fs.mkdirSync(path.join(folder, where), { recursive: true });
        fs.writeFileSync(path.join(folder, where, 'wardhook.node'), bytes);
      }
      const output = nodeEval(folder, `
        try { ${describe("require('./index.js')")} } catch (e) { console.log(e.message); }`);
      if (c.loads) {
        assert.deepEqual(lines(output), described, c.name);
      } else {
        const looked = [`prebuilds/${target}`, 'build/Release']
          .map((where) => path.join(folder, where, 'wardhook.node'));
        assert.deepEqual(lines(output), [
          `wardhook: no wardhook.node for ${target} (looked for ${looked.join(' and ')})`,
        ], c.name);
      }
    });
  }
});

// tsc checks the declarations against a typed use (wardhook_types); this checks them against the
// module: nothing declared that it lacks.
test('the declarations name exactly the functions the module exports', () => {
  const ts = require(path.join(root, 'node_modules', 'typescript'));
  const declarations = path.join(root, 'app', 'wardhook', 'index.d.ts');
  const program = ts.createProgram([declarations], { types: [], noEmit: true });
  const checker = program.getTypeChecker();
  const module = checker.getSymbolAtLocation(program.getSourceFile(declarations));
  const declared = checker.getExportsOfModule(module)
    .filter((symbol) => symbol.flags & ts.SymbolFlags.Value)
    .map((symbol) => symbol.name);
  const exported = nodeEval(root, `
    console.log(Object.getOwnPropertyNames(require(${JSON.stringify(shipped)})).join(' '));`);
  assert.deepEqual(declared.sort(), exported.trim().split(' ').sort());
});
