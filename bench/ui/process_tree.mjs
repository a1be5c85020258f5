// The benches' reading of an application's memory from /proc.
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { basename } from 'node:path';

// The application's process and every process below it, each with its kind and its memory in kB.
export function processTree(root) {
  const parents = new Map();
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
      parents.set(Number(pid), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone
    }
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i += 1) {
    for (const [pid, parent] of parents) if (parent === tree[i]) tree.push(pid);
  }
  return tree.flatMap((pid) => {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'latin1');
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
      let kind;
      try { kind = basename(readlinkSync(`/proc/${pid}/exe`)); } catch { kind = readFileSync(`/proc/${pid}/comm`, 'latin1').trim(); }
      return [{ pid, kind, rss: field('Rss'), pss: field('Pss') }];
    } catch {
      return [];  // gone, or a helper without an address space of its own
    }
  });
}

export const totalRss = (tree) => tree.reduce((sum, p) => sum + p.rss, 0);
