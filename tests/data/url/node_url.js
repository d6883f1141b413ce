// Reads a JSON list of [input, base?] pairs and prints, per pair, the fields of Node's URL or null when it throws.
'use strict';
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = cases.map(([input, base]) => {
  try {
    const u = base == null ? new URL(input) : new URL(input, base);
    return { href: u.href, protocol: u.protocol, username: u.username, password: u.password,
             hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash };
  } catch (e) {
    return null;
  }
});
process.stdout.write(JSON.stringify(out));
