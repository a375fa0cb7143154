// What the bench's nginx access log says about a stretch of requests: polls,
// other requests, the connections they came on, and how many of those
// connections were new and how they started their TLS session. Polls that
// come within BURST_MS of the one before count as one burst: windows whose
// polls coincide are served in one wake-up of each process on both ends. Used by the
// tab bench and, from the command line, by the desktop benches:
//   node bench/tls/access_log.js LOG [FROM_BYTE]   (one JSON line)
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';

// Lines of the access log:
// $msec $connection $connection_requests "$ssl_session_reused" $server_protocol METHOD URI STATUS
const BURST_MS = 50;

export function summarise(log) {
  const out = {
    polls: 0, poll_bursts: 0, other_requests: 0, protocols: '', connections_used: 0,
    new_connections: 0, full_handshakes: 0, resumed_handshakes: 0,
  };
  const connections = new Set();
  const protocols = new Set();
  let lastPoll = -Infinity;
  for (const line of log.split('\n')) {
    const f = line.split(' ');
    if (f.length < 8) continue;
    const [msec, connection, requests, reused, protocol, method, uri] = f;
    connections.add(connection);
    protocols.add(protocol);
    if (method === 'GET' && uri === '/api/room') {
      out.polls += 1;
      const at = Number(msec) * 1000;
      if (at - lastPoll > BURST_MS) out.poll_bursts += 1;
      lastPoll = at;
    } else {
      out.other_requests += 1;
    }
    if (requests === '1') {
      out.new_connections += 1;
      if (reused === '"r"') out.resumed_handshakes += 1;
      if (reused === '"."') out.full_handshakes += 1;
    }
  }
  out.protocols = [...protocols].join(',');
  out.connections_used = connections.size;
  return out;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [file, from = '0'] = process.argv.slice(2);
  const log = (await readFile(file)).subarray(Number(from)).toString('utf8');
  console.log(JSON.stringify(summarise(log)));
}
