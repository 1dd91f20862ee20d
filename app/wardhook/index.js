// Loads the wardhook.node of this platform and architecture: the one the package ships in
// prebuilds/<platform>-<arch>/, else one built in this folder (build/Release/).
'use strict';

const fs = require('node:fs');
const path = require('node:path');

function modulePath() {
  const candidates = [
    path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`, 'wardhook.node'),
    path.join(__dirname, 'build', 'Release', 'wardhook.node'),
  ];
  const found = candidates.find((candidate) => fs.existsSync(candidate));
  if (found === undefined) {
    throw new Error(`wardhook: no wardhook.node for ${process.platform}-${process.arch} ` +
                    `(looked for ${candidates.join(' and ')})`);
  }
  return found;
}

module.exports = require(modulePath());
