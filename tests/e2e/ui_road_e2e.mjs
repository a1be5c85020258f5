// End-to-end through the page as a clinician uses it: the real `talvorin --automation` under WebDriver,
// clicked and typed into (no command called directly): sign in through the test identity provider,
// add a client, start a session with consent from the test microphone, pause, resume, finish, and find
// the session in the list. The level meter hears the test microphone's tone as a level at every
// sample and its silence as "No sound", before and during the recording; while it records, the
// dashboard row, the top bar's pill and the live panel say so, in light and dark; the session's
// length reads alike in its header and on its player. Without the on-device models: the recording says live transcription is
// off, the session plays before it has a transcript, the assistant says it needs its model before a
// question is sent, and a build without a release host shows no update banner. A client is found by
// name in search, with their card also when the name finds their notes; a second client takes the next reference and a taken one is refused at its field.
// Opening without an app lock is no unlock in the activity log; a keyring left locked is named at the
// start. Help lists the licences of every
// library the programs load, the page's packages and each model. Every screen state passed is saved as
// a screenshot in the test output.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { E2E, accountPasswordService, answerPasswordDialog as answer, displayShot, muteTestMicrophone, onlyOutputMonitors, openSelectList,
  openWindowMenu, sampleMeter, users, waitFor, windowIcon, xdotool } from './app_session.mjs';

// Setting a PIN asks for the computer account password: a PAM service of the test's own answers it.
const PIN = '80417263';
const ACCOUNT_PASSWORD = 'road test account password';
const pamHome = mkdtempSync(join(tmpdir(), 'talvorin-road-'));
process.env.TALVORIN_TEST_PAM_CONFIG_DIR = accountPasswordService(pamHome, ACCOUNT_PASSWORD);
// The desktop's locale writes dates month first: every date on the page follows it, not the page's own.
process.env.TALVORIN_TEST_DATE_LOCALE = 'en_US.UTF-8';
const usDate = (options, at = new Date()) => new Intl.DateTimeFormat('en-US', options).format(at);
const yesterday = () => {
  const at = new Date();
  at.setDate(at.getDate() - 1);
  return at;
};
// The window menu opens below its button, inside the window.
const insideWindow = ({ menu, window }) => menu.x >= window.x && menu.x + menu.width <= window.x + window.width
  && menu.y >= window.y && menu.y + menu.height <= window.y + window.height;

// The private sound server's default source is the test microphone.
const e2e = await E2E.start({ provider: true, sound: true });
const answerPasswordDialog = (password) => answer(e2e, password);
const check = (name, body) => e2e.check(name, body);

// The Debian source packages of the shared libraries the two programs link (their own NEEDED entries,
// found here from the programs, not from the build's list): the licences must name each of them.
function linkedSourcePackages() {
  const programs = [process.env.TALVORIN_EXECUTABLE, join(dirname(process.env.TALVORIN_EXECUTABLE), 'talvorin-speech')];
  const files = new Set();
  for (const program of programs) {
    const needed = [...execFileSync('readelf', ['-d', program], { encoding: 'utf8' }).matchAll(/\(NEEDED\)\s+Shared library: \[(.+)\]/g)]
      .map((match) => match[1]);
    const resolved = new Map([...execFileSync('ldd', [program], { encoding: 'utf8' }).matchAll(/^\s*(\S+) => (\/\S+)/gm)]
      .map((match) => [match[1], match[2]]));
    for (const name of needed) if (resolved.has(name)) files.add(resolved.get(name));
  }
  const sources = new Set();
  for (const file of files) {
    // The programs' own ggml lives beside them and belongs to no package.
    const owner = spawnSync('dpkg', ['-S', file], { encoding: 'utf8' });
    const altered = file.startsWith('/usr/lib/') ? file.slice(4) : `/usr${file}`;
    const found = owner.status === 0 ? owner : spawnSync('dpkg', ['-S', altered], { encoding: 'utf8' });
    if (found.status !== 0) continue;
    const binary = found.stdout.split(/[:,]/)[0];
    sources.add(execFileSync('dpkg-query', ['-W', '-f=${source:Package}', binary], { encoding: 'utf8' }));
  }
  return [...sources].sort();
}
const models = JSON.parse(readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../../src/ondevice/models/model_manifest.json'), 'utf8')).models;

// The person's hands on the page.
const { click, type, text, keepLog: keepPageLog, waitOn, waitScreen, screenshot } = e2e.page;
// What the activity log says of each consent recorded, and the first of them scrolled into view.
const GEMMA = '.licence-entry[data-component="Search and learning: embeddinggemma-300m-q8_0"]';
const openGemmaTerms = async () => {
  await click(`${GEMMA} summary`);
  await e2e.run(`document.querySelector(arguments[0]).scrollIntoView({ block: 'start' }); return true;`, [`${GEMMA} .licence-text`]);
};
const consentRows = () => e2e.run(`return [...document.querySelectorAll('.activity-row')]
  .filter((r) => r.querySelector('strong')?.textContent === 'Consent recorded').map((r) => r.querySelector('strong + .meta').textContent);`);
const showConsentRows = () => e2e.run(`[...document.querySelectorAll('.activity-row')]
  .find((r) => r.querySelector('strong')?.textContent === 'Consent recorded').scrollIntoView({ block: 'center' }); return true;`);
// The level meter hears the test microphone: its steady tone as a level at every sample (the sound
// server hands the tone over in blocks of two seconds, the meter draws ten levels a second), and
// "No sound" at every sample while the microphone is muted.
const meterLevel = () => e2e.run(`return Number(document.querySelector('[role=meter]')?.dataset.level);`);
const meterVerdict = () => e2e.run(`return document.querySelector('[role=meter]')?.getAttribute('aria-valuetext') ?? null;`);
async function meterHearsTone(shot) {
  await waitOn('the tone on the meter', async () => (await meterLevel()) > 0.02, 30000);
  const seen = await sampleMeter(e2e);
  assert.deepEqual(seen.filter((sample) => !(sample.level > 0.02) || sample.verdict === 'No sound'), [], JSON.stringify(seen));
  if (shot) await screenshot(shot);
}
async function meterHearsSilence(shot) {
  muteTestMicrophone(e2e, true);
  try {
    await waitOn('"No sound" on the meter', async () => (await meterVerdict()) === 'No sound', 30000);
    const seen = await sampleMeter(e2e, '[role=meter]', 20);
    assert.deepEqual(seen.filter((sample) => sample.verdict !== 'No sound' || sample.level >= 0.02), [], JSON.stringify(seen));
    if (shot) await screenshot(shot);
  } finally {
    muteTestMicrophone(e2e, false);
  }
}
// A failed model download whose next run comes by itself is a job that waits, not a failure.
const downloadWaitsForRun = (job) => job.kind.type === 'model_download' && job.status === 'Failed' && /Trying again in \d+ s\./.test(job.error ?? '');

try {
  await e2e.openApp();
  await keepPageLog();

  await check('the page asks a new user to sign in, and signing in opens the empty workspace', async () => {
    await waitScreen('sign-in');
    // As the design draws it: the version, Help and Licences below the card; no promise of an idle lock
    // that is not set up.
    await waitOn('the footer', async () => /^Version \d+\.\d+\.\d+·Help·Licences$/.test(await text('#gate-footer') ?? ''));
    assert.doesNotMatch(await text('#screen'), /encrypted and locks when idle/);
    await screenshot('sign-in');
    e2e.useAccount(users.alex);
    await click('#sign-in');
    await waitScreen('dashboard', 120000);
    await waitOn('the empty session list', async () => (await text('#screen')).includes('No sessions yet'));
    // Today's heading in the desktop's locale ("Saturday, December 19, 2026").
    assert.equal(await text('.screen-head .meta'), usDate({ dateStyle: 'full' }));
    await screenshot('dashboard-empty');
    // The jobs button never says "No jobs" while the jobs panel lists one that failed.
    await waitOn('the jobs button to count the job list', async () => {
      const jobs = (await e2e.invoke('list_jobs')).value ?? [];
      const active = jobs.filter((job) => ['Running', 'Queued', 'Paused'].includes(job.status) || downloadWaitsForRun(job)).length;
      const failed = jobs.filter((job) => job.status === 'Failed' && !downloadWaitsForRun(job)).length;
      const want = active ? `${active} ${active === 1 ? 'job' : 'jobs'}` : failed ? `${failed} failed` : 'No jobs';
      return (await text('#jobs-button'))?.trim() === want;
    }, 20000);
  });

  await check('the window carries the application\'s icon for the window list and switcher', async () => {
    const icon = await windowIcon(e2e, 'window-icon');
    assert.ok(icon.sizes.includes('256x256') && icon.sizes.includes('16x16'), icon.sizes.join(' '));
    // The mark fills most of its square: not a blank or a generic placeholder.
    assert.ok(icon.opaque > 0.6, `opaque share ${icon.opaque}`);
  });

  await check('the window menu opens inside the window, its shortcuts written as the page writes them', async () => {
    // The labels themselves are the toolkit's drawing: the picture shows "Ctrl Shift L" beside Lock Talvorin.
    const opened = await openWindowMenu(e2e, 'window-menu');
    assert.ok(insideWindow(opened), JSON.stringify(opened));
  });

  await check('a client is added from the clients screen; a blank name is refused beside the field', async () => {
    await click('a[href="/clients"]');
    await waitScreen('clients');
    await screenshot('clients-empty');
    await click('#add-client');
    await click('#client-save');
    await waitOn('the name sentence', async () => (await text('.field-invalid .field-error')) === "Enter the client's full name.");
    const focused = await e2e.run('const e = document.activeElement; return e ? `${e.tagName}#${e.id}` : null;');
    assert.equal(focused, 'INPUT#client-name', 'the refused field has the focus');
    await screenshot('client-form-refused');
    await type('#client-name', 'Robin Example');
    await click('#client-save');
    await waitOn('the client drawer', async () => (await text('.client-detail h2')) === 'Robin Example');
    // The drawer names the client once (its own heading is for screen readers only).
    assert.equal(await e2e.run(`return [...document.querySelectorAll('.drawer *')].filter((e) => !e.children.length
      && e.textContent === 'Robin Example' && e.getBoundingClientRect().width > 1).length;`), 1, 'the name shows once');
    await screenshot('client-drawer');
  });

  await check('with only output monitors, the new-session page says so and how to connect a microphone', async () => {
    const monitors = onlyOutputMonitors(e2e);
    try {
      await click('#nav-new-session');
      await waitScreen('new-session');
      const said = await waitOn('the missing microphone', () => text('#microphone-missing'), 30000);
      assert.match(said, /Only output monitors were found \(.+\): they carry what this computer plays, not your voice\. Plug in a microphone or headset/);
      assert.equal(await e2e.run(`return document.querySelectorAll('#microphone option').length;`), 0, 'a monitor is never offered');
      // Without the models, the page says what happens to the recording instead of promising a transcript.
      assert.match(await text('#transcription-later'), /^Live transcription is off until the on-device models are ready\. .*kept/);
      await screenshot('new-session-only-monitors');
    } finally {
      monitors.restore();
    }
    await click('a[href="/dashboard"]');
    await waitScreen('dashboard');
  });

  let sessionId;
  await check('a recording starts with consent from the test microphone, and its level moves', async () => {
    await click('#nav-new-session');
    await waitScreen('new-session');
    const option = await waitOn('the test microphone', () => e2e.run(`
      const option = [...document.querySelectorAll('#microphone option')]
        .find((o) => o.textContent === arguments[0]);
      return option ? option.value : null;`, [e2e.microphone]), 30000);
    await click(`#microphone option[value="${option}"]`);
    // Before a recording the meter hears the microphone: a tone as a level, a muted one as "No sound".
    await meterHearsTone();
    await meterHearsSilence('new-session-no-sound');
    await meterHearsTone();
    assert.equal(await e2e.run(`return document.getElementById('start-recording').disabled;`), true, 'no recording without consent');
    // The date field reads the day in full in the desktop's locale, as every other date does; its
    // calendar (weeks from Sunday in this locale) chooses another day with the keys, and today again.
    assert.equal(await text('#session-date'), usDate({ dateStyle: 'long' }));
    await click('#session-date');
    await waitOn('the calendar', () => e2e.run(`return !!document.getElementById('session-date-calendar');`));
    assert.equal(await text('#session-date-month'), usDate({ month: 'long', year: 'numeric' }));
    assert.equal(await e2e.run(`return document.querySelector('#session-date-calendar th').textContent;`), 'Sun');
    assert.equal(await e2e.run(`return document.activeElement?.getAttribute('aria-current');`), 'date', 'today has the focus');
    await screenshot('new-session-calendar');
    await type('#session-date-calendar [tabindex="0"]', '\uE012');
    await type('#session-date-calendar [tabindex="0"]', '\uE007');
    await waitOn('yesterday chosen', async () => (await text('#session-date')) === usDate({ dateStyle: 'long' }, yesterday()));
    assert.equal(await e2e.run(`return document.activeElement?.id;`), 'session-date', 'the focus is back on the field');
    await click('#session-date');
    await type('#session-date-calendar [tabindex="0"]', '\uE014');
    await type('#session-date-calendar [tabindex="0"]', '\uE007');
    await waitOn('today again', async () => (await text('#session-date')) === usDate({ dateStyle: 'long' }));
    for (const who of ['therapist', 'client']) {
      for (const scope of ['recording', 'transcriptionAndAnalysis']) await click(`#consent-${who}-${scope}`);
    }
    await waitOn('ready to record', async () => (await text('#screen')).includes('Ready to record'));
    // Start recording carries the record dot, drawn before its label.
    assert.deepEqual(await e2e.run(`const dot = document.querySelector('#start-recording .rec-dot').getBoundingClientRect();
      const label = document.querySelector('#start-recording > span').getBoundingClientRect();
      return [Math.round(dot.width), Math.round(dot.height), dot.left >= label.left];`), [10, 10, true]);
    await screenshot('new-session-ready');
    await click('#start-recording');
    await waitScreen('recording');
    await waitOn('the elapsed time to move', async () => (await text('#elapsed')) !== '00:00:00', 30000);
    // The page before said live transcription is off: the recording says so too, and prepares nothing.
    await waitOn('live transcription off', async () => (await text('#live-off')) === 'Live transcription is off until the on-device models are ready.');
    assert.doesNotMatch(await text('#screen'), /Preparing live transcription/);
    // During the recording too.
    await meterHearsTone('recording');
    await meterHearsSilence('recording-no-sound');
    await meterHearsTone();
    sessionId = (await e2e.invoke('get_recording')).value.sessionId;
    assert.ok(sessionId);
  });

  await check('while it records: the live panel\'s badge and switch agree, the dashboard row and the top bar say it records and whose', async () => {
    // Without the models live transcription is off, and so is its switch.
    assert.equal(await text('.live-head .badge'), 'Off');
    assert.deepEqual(await e2e.run(`const s = document.getElementById('live-switch'); return [s.checked, s.disabled];`), [false, true]);
    // No word about a live draft that is not being made.
    assert.equal(await e2e.run(`return document.querySelector('.live-foot') === null;`), true);
    const recorded = async (shade) => {
      await click('a[href="/dashboard"]');
      await waitScreen('dashboard');
      const when = await waitOn('the row recording, with its time so far', async () => {
        const line = await text(`[data-session="${sessionId}"] .session-when`);
        return /, \d{1,2}:\d{2}\s[AP]M · Recording · \d+\u00a0s$/.test(line ?? '') ? line : undefined;
      });
      assert.doesNotMatch(await text('#screen'), /no audio/, when);
      // "Recording 00:00:10 · Robin Example", with Return.
      await waitOn('the pill with its time and client', async () => /^\d\d:\d\d:\d\d$/.test(await text('#recording-pill .num') ?? '')
        && (await text('#recording-pill .pill-name')) === '· Robin Example');
      assert.match(await e2e.run(`return document.getElementById('recording-pill').textContent;`), /^Recording \d\d:\d\d:\d\d· Robin ExampleReturn$/);
      // One clock: the pill and the row move together, a second at a time, though the microphone
      // reports its time in blocks of two seconds.
      const steps = await e2e.run(`return new Promise((resolve) => {
        const pill = document.querySelector('#recording-pill .num');
        const row = () => document.querySelector('[data-session="' + arguments[0] + '"] .session-when').textContent;
        const seen = [[pill.textContent, row()]];
        const watcher = new MutationObserver(() => {
          seen.push([pill.textContent, row()]);
          if (seen.length >= 4) { watcher.disconnect(); resolve(seen); }
        });
        watcher.observe(pill, { childList: true, characterData: true, subtree: true });
      });`, [sessionId]);
      const secondsOf = (clock) => clock.split(':').reduce((total, part) => total * 60 + Number(part), 0);
      // (A tick the loaded machine runs late may skip a second; it never runs back.)
      const moves = steps.slice(1).map(([pill], i) => secondsOf(pill) - secondsOf(steps[i][0]));
      assert.ok(moves.every((move) => move >= 1) && moves.includes(1), JSON.stringify(steps));
      for (const [pill, row] of steps) {
        const shown = /(\d+)\u00a0s$/.exec(row);
        if (shown) assert.equal(Number(shown[1]), secondsOf(pill), JSON.stringify(steps));
      }
      await screenshot(`${shade}dashboard-while-recording`);
      await click('#recording-pill');
      await waitScreen('recording');
      await waitOn('the level on the meter', async () => (await meterLevel()) > 0.02, 30000);
      await screenshot(`${shade}recording-live-off`);
    };
    await recorded('');
    await e2e.page.appearance('Dark');
    await recorded('dark-');
    await e2e.page.appearance('Light');
    await click('#recording-pill');
    await waitScreen('recording');
  });

  await check('the focus view fills the window and gives it back', async () => {
    await click('#focus-toggle');
    await waitOn('the focus view', () => e2e.run(`return !!document.querySelector('.recording-focus');`));
    await screenshot('recording-focus');
    await click('#focus-toggle');
    await waitOn('the shell', () => e2e.run(`return !!document.querySelector('.sidebar');`));
  });

  await check('pause and resume, then finish into the session', async () => {
    await click('#pause-resume');
    await waitOn('paused', () => e2e.run(`return document.getElementById('screen').dataset.phase === 'Paused';`));
    await screenshot('recording-paused');
    await click('#pause-resume');
    await waitOn('recording again', () => e2e.run(`return document.getElementById('screen').dataset.phase === 'Recording';`));
    await click('#finish-recording');
    await waitScreen('session', 60000);
    sessionId = await e2e.run(`return document.getElementById('screen').dataset.session;`);
    assert.ok(sessionId);
    await screenshot('session');
    // Before any transcript, the recorded session plays.
    await click('#tab-transcript');
    await waitOn('the player before the transcript', () => e2e.run(`return !!document.querySelector('#audio-before-transcript #player');`));
    // The header's length and the player's total read alike: the length in whole seconds rounded up,
    // as the workspace stores it.
    const header = await text('#session-when');
    const total = await e2e.run(`return document.querySelector('#player .player-time').textContent.split(' / ')[1];`);
    const [, mm, ss] = /^(\d\d):(\d\d)$/.exec(total);
    const seconds = Number(mm) * 60 + Number(ss);
    assert.ok(header.includes(seconds < 60 ? `· ${seconds}\u00a0s ·` : `· ${Number(mm)}\u00a0min ·`), `${header} beside ${total}`);
    await click('#play');
    await waitOn('the audio to play', () => e2e.run(`return Number(document.getElementById('player').dataset.time) > 0;`), 30000);
    await click('#play');
    await screenshot('session-audio-before-transcript');
    // My notes says where this session's note is finalised and exported.
    await click('#tab-notes');
    await waitOn('where the note is', async () => (await text('#notes-note-place'))?.includes('finalised and exported'));
    await screenshot('session-my-notes');
    // Without a transcript and without the models, the summary and mood tabs say both.
    for (const [tab, note] of [['summary', '#summary-blocked'], ['mood', '#mood-blocked']]) {
      await click(`#tab-${tab}`);
      await waitOn(`the ${tab} tab's word on the models`, async () => /^Available when the on-device models are ready\./.test(await text(note) ?? ''));
      assert.match(await text('#screen'), /No transcript yet/);
      await screenshot(`session-${tab}-no-transcript`);
    }
  });

  await check('the finished session is in the sessions list', async () => {
    await click('a[href="/sessions"]');
    await waitScreen('sessions');
    await waitOn('the session row', () => e2e.run('return !!document.querySelector(`[data-session="${arguments[0]}"]`);', [sessionId]));
    assert.match(await text(`[data-session="${sessionId}"]`), /Robin Example/);
    // A recording of seconds reads in seconds, with the day and time it was made in the desktop's locale,
    // and how it came in.
    const when = await text(`[data-session="${sessionId}"] .session-when`);
    assert.ok(when.startsWith(`${usDate({ dateStyle: 'long' })}, `), when);
    assert.match(when, /, \d{1,2}:\d{2}\s[AP]M · Recorded · (\d{1,2}\u00a0s|\d+\u00a0min)$/);
    await screenshot('sessions');
    await click('a[href="/dashboard"]');
    await waitScreen('dashboard');
    // Each model row says its own size, never the whole set's against one row (voice recognition's model is
    // counted under transcription, so it has none of its own); offline, the row being fetched waits for a connection.
    await waitOn('each model row with its own size', async () => {
      const words = await e2e.run(`return [...document.querySelectorAll('.models [data-capability] .meta.num')].map((e) => e.textContent);`);
      return words.length === 5 && words.every((word) => /^(Ready|Failed|Waiting|Waiting for a connection|Waiting to try again|(Downloading|Waiting) · [\d,]+ MB)$/.test(word)) && !words.some((word) => / of /.test(word));
    });
    await screenshot('dashboard');
  });

  await check('the activity log names each consent the recording took: its scope and whose it is', async () => {
    await click('a[href="/settings"]');
    await waitScreen('settings');
    await click('#settings-security');
    const shown = await waitOn('the four consents', async () => {
      const rows = await consentRows();
      return rows.length === 4 ? rows : undefined;
    });
    assert.deepEqual([...shown].sort(), ['Recording (client) · Robin Example', 'Recording (therapist) · Robin Example',
      'Transcription and analysis (client) · Robin Example', 'Transcription and analysis (therapist) · Robin Example']);
    await showConsentRows();
    await screenshot('activity-log-consents');
  });

  let notesOnly;
  await check('a notes-only session too: it opens on its notes; the clients list counts both sessions, as the drawer does', async () => {
    await e2e.page.openNewSession();
    await click('#notes-only');
    await waitScreen('session', 60000);
    notesOnly = await e2e.run(`return document.getElementById('screen').dataset.session;`);
    await waitOn('the notes tab open', () => e2e.run(`return document.getElementById('tab-notes')?.getAttribute('aria-selected') === 'true'
      && document.getElementById('session-panel').getAttribute('aria-labelledby') === 'tab-notes';`));
    assert.doesNotMatch(await text('#session-panel'), /No recording/);
    await screenshot('notes-only-session');
    await click('a[href="/clients"]');
    await waitScreen('clients');
    const row = () => e2e.run(`return [...document.querySelectorAll('.client-row')].find((r) => r.textContent.includes('Robin Example'))
      ?.querySelector('.meta.num')?.textContent ?? null;`);
    await waitOn('the two sessions counted', async () => (await row()) === '2 sessions');
    await screenshot('clients-session-counts');
    await click('.client-row');
    await waitOn('the drawer count', async () => (await text('.client-detail .facts .num')) === '2');
    await click('.drawer .drawer-head button[aria-label="Close"]');
  });

  await check('a client is found by name: the client and their sessions, never "nothing matches"', async () => {
    await click('#search-open');
    await waitOn('the search overlay', () => e2e.run(`return document.getElementById('search-overlay').open;`));
    await type('#search-input', 'Robin');
    await waitOn('the client found', async () => (await text('#search-clients .search-client-name'))?.endsWith('Robin Example'), 30000);
    assert.equal(await e2e.run(`return document.getElementById('search-empty');`), null);
    assert.deepEqual(await e2e.run(`return [...document.querySelectorAll('#search-clients .search-match')].map((m) => m.dataset.kind);`),
      ['client', 'session', 'session']);
    assert.match(await text('#search-clients .search-match[data-kind="client"] .search-excerpt'), / · 2 sessions$/);
    await screenshot('search-client-by-name');
    await click('#search-clients .search-match[data-kind="client"]');
    await waitScreen('clients');
    await waitOn('the client drawer', async () => (await text('.client-detail h2')) === 'Robin Example');
  });

  await check('a second client takes the next reference; one already used is refused at its field', async () => {
    const offered = (await e2e.invoke('list_clients')).value.nextReference;
    await click('#add-client');
    await waitOn('the next reference offered', async () => (await e2e.page.value('#client-reference')) === offered);
    await type('#client-name', 'Taylor Second');
    await click('#client-save');
    await waitOn('the second drawer', async () => (await text('.client-detail h2')) === 'Taylor Second');
    const { clients: made, nextReference } = (await e2e.invoke('list_clients')).value;
    assert.equal(made.find((c) => c.name === 'Taylor Second').reference, offered);
    await click('#add-client');
    await waitOn('the new next reference', async () => (await e2e.page.value('#client-reference')) === nextReference);
    await type('#client-name', 'Casey Third');
    await e2e.page.clear('#client-reference');
    await type('#client-reference', offered);
    await click('#client-save');
    await waitOn('the refusal at the reference', async () =>
      (await text('.field-invalid .field-error')) === 'Another client already uses this reference.');
    assert.equal(await e2e.run('return document.activeElement?.id;'), 'client-reference', 'the refused field has the focus');
    assert.equal(await e2e.run(`return document.querySelector('.client-form > .field-error');`), null, 'not at the bottom');
    await screenshot('client-reference-taken');
    await click('.drawer .drawer-actions button:not([type="submit"])');
  });

  await check('a client whose name finds their records shows their card and count above them, as one with none does', async () => {
    // Taylor's notes hold the name: a search for it finds the notes and the note finalised from them.
    const taylor = (await e2e.invoke('list_clients')).value.clients.find((c) => c.name === 'Taylor Second');
    await e2e.page.newNotesOnlySession({ client: taylor.id });
    await waitOn('the notes tab', () => e2e.run(`return !!document.getElementById('clinician-notes');`));
    await type('#clinician-notes', 'Taylor Second spoke about the allotment and sleeping better.');
    await click('#save-notes');
    await waitOn('the notes saved', async () => (await text('#notes-status'))?.startsWith('Saved'));
    await click('#finalise-notes');
    await waitOn('the note finalised', () => e2e.run(`return !!document.getElementById('amend-notes');`));
    const search = async (shade) => {
      await click('#search-open');
      await waitOn('the search overlay', () => e2e.run(`return document.getElementById('search-overlay').open;`));
      await type('#search-input', 'Taylor');
      await waitOn('the records found by the name', () => e2e.run(`return document.querySelectorAll('#search-results .search-match').length > 0;`), 30000);
      assert.ok((await text('#search-clients .search-client-name'))?.endsWith('Taylor Second'));
      assert.match(await text('#search-clients .search-match[data-kind="client"] .search-excerpt'), / · 1 session$/);
      assert.equal(await e2e.run(`return document.querySelectorAll('#search-clients .search-match[data-kind="session"]').length;`), 0,
        'the sessions are the records listed below, not again in the card');
      await screenshot(`${shade}search-client-with-records`);
      await type('#search-input', '\uE00C');
      await waitOn('the search closed', () => e2e.run(`return !document.getElementById('search-overlay').open;`));
    };
    await search('');
    await e2e.page.appearance('Dark');
    await search('dark-');
    await e2e.page.appearance('Light');
  });

  await check('without its model the assistant says so before a question, and no empty chat is left', async () => {
    const chatsBefore = (await e2e.invoke('assistant_list_chats')).value;
    await click('a[href="/assistant"]');
    await waitScreen('assistant');
    const said = await waitOn('the model sentence', () => text('#assistant-needs-model'), 30000);
    assert.match(said, /^The assistant needs its on-device model( \(\d[\d,]* MB\))?, which is not ready yet\. /);
    await type('#assistant-input', 'What did we discuss?');
    assert.equal(await e2e.run(`return document.getElementById('assistant-send').disabled;`), true);
    await e2e.run(`document.getElementById('assistant-input').form.requestSubmit(); return true;`);
    assert.deepEqual((await e2e.invoke('assistant_list_chats')).value, chatsBefore, 'no chat was made');
    await screenshot('assistant-needs-model');
  });

  await check('in a window 820 pixels high the composer and the sidebar footer are whole', async () => {
    await e2e.request('POST', `/session/${e2e.session}/window/rect`, { width: 1280, height: 820 });
    await waitOn('the window at 820 pixels', async () => (await e2e.request('GET', `/session/${e2e.session}/window/rect`)).height === 820);
    const layout = () => e2e.run(`const bottom = (selector) => document.querySelector(selector)?.getBoundingClientRect().bottom ?? null;
      const sidebar = document.querySelector('.sidebar');
      return { height: window.innerHeight, composer: bottom('.composer'), profile: bottom('.profile'),
        sidebarScrolls: sidebar.scrollHeight > sidebar.clientHeight, pageScrolls: document.documentElement.scrollHeight > window.innerHeight };`);
    const seen = await layout();
    assert.ok(seen.height <= 820, JSON.stringify(seen));
    assert.ok(seen.composer !== null && seen.composer <= seen.height, `the composer is inside the window: ${JSON.stringify(seen)}`);
    assert.ok(seen.profile !== null && seen.profile <= seen.height && !seen.sidebarScrolls, `the account footer shows: ${JSON.stringify(seen)}`);
    assert.equal(seen.pageScrolls, false, JSON.stringify(seen));
    await screenshot('assistant-820');
  });

  await check('a build without a release host has no update banner; Settings › Updates says so quietly', async () => {
    await click('a[href="/settings"]');
    await waitScreen('settings');
    await click('#settings-updates');
    await waitOn('the updates card', () => e2e.run(`return !!document.getElementById('update-check');`));
    await click('#update-check');
    await waitOn('the check to end', async () => !/Checking/.test(await text('#update-status') ?? 'Checking'), 30000);
    assert.equal(await e2e.run(`return document.getElementById('update-banner');`), null, 'no banner');
    await screenshot('settings-updates');
  });

  await check('Help shows the licences of every component: each linked library, the page, each model', async () => {
    await click('a[href="/help"]');
    await waitScreen('help');
    await click('#open-licences');
    await waitOn('the licence list', () => e2e.run(`return !!document.getElementById('licence-list');`), 20000);
    const listed = await e2e.run(`return [...document.querySelectorAll('#licence-list .licence-entry')].map((e) => ({
      name: e.dataset.component, group: e.closest('.licence-group').getAttribute('aria-label'),
      version: e.querySelector('.licence-version').textContent, licence: e.querySelector('.licence-kind').textContent,
      chars: e.querySelector('.licence-text').textContent.length }));`);
    const names = new Set(listed.map((entry) => entry.name));
    const missing = [...linkedSourcePackages(), 'SQLCipher (SQLite)', 'llama.cpp', 'ggml', 'whisper.cpp',
      'PQClean (ML-DSA-65, ML-KEM-768)', 'preact', 'prosemirror-view', 'valibot', '@hpke/core', 'lucide']
      .filter((name) => !names.has(name));
    assert.deepEqual(missing, [], 'every component is listed');
    for (const model of models) {
      const entry = listed.find((e) => e.name === `${model.name}: ${model.id}`);
      assert.equal(entry?.licence, model.licence, model.id);
    }
    for (const entry of listed) assert.ok(entry.version && entry.chars > 200, `${entry.name} has its version and licence text`);
    assert.deepEqual(listed.filter((e) => !e.licence.trim()).map((e) => e.name), [], 'every component names its licence');
    // Libraries whose Debian copyright file is prose still show theirs.
    for (const [name, licence] of [['cairo', 'LGPL-2.1 or MPL-1.1'], ['glibc', 'LGPL-2.1+']]) {
      assert.equal(listed.find((e) => e.name === name)?.licence, licence, name);
    }
    // A library's kinds are one line, each kind once ("CC0 or Apache-2.0" on some files and "CC0" on
    // others is CC0 and Apache-2.0).
    assert.equal(listed.find((e) => e.name === 'argon2')?.licence, 'CC0, Apache-2.0');
    for (const entry of listed.filter((e) => e.group === 'Desktop libraries')) {
      const kinds = entry.licence.split(', ').map((kind) => kind.toLowerCase());
      assert.equal(new Set(kinds).size, kinds.length, `${entry.name}: ${entry.licence}`);
      assert.ok(!/\n/.test(entry.licence), entry.name);
    }
    // Each model's licence is there in full, not a sentence that points to it.
    const modelTexts = await e2e.run(`return Object.fromEntries([...document.querySelectorAll('.licence-group[aria-label="On-device models"] .licence-entry')]
      .map((e) => [e.querySelector('.licence-kind').textContent, e.querySelector('.licence-text').textContent]));`);
    const whole = { 'CC-BY-4.0': /Section 8 -- Interpretation\./, MIT: /THE SOFTWARE IS PROVIDED "AS IS"/,
      'Apache-2.0': /END OF TERMS AND CONDITIONS/, 'Gemma Terms of Use': /4\.9 No Waiver[\s\S]*Gemma Prohibited Use Policy[\s\S]*sexual chatbots/ };
    assert.deepEqual(Object.keys(modelTexts).sort(), Object.keys(whole).sort());
    for (const [licence, ending] of Object.entries(whole)) assert.match(modelTexts[licence], ending, licence);
    await e2e.run(`document.querySelector('.licence-entry[data-component="cairo"]').scrollIntoView({ block: 'center' }); return true;`);
    await screenshot('licences-desktop-libraries');
    // The speech models' licence asks for attribution: the text names it and the model's source.
    await click('.licence-entry[data-component="Transcription model: parakeet-tdt-0.6b-v3"] summary');
    const shown = await text('.licence-entry[data-component="Transcription model: parakeet-tdt-0.6b-v3"] .licence-text');
    assert.match(shown, /^parakeet-tdt-0\.6b-v3, from https:\/\/\S+\/ggml-org\/parakeet-GGUF .*\n\nAttribution 4\.0 International/);
    await screenshot('licences');
    await openGemmaTerms();
    await screenshot('licences-gemma-terms');
    await click('#licences-close');
    await waitOn('the dialog closed', () => e2e.run(`return !document.getElementById('licence-list');`));
    await click('a[href="/settings"]');
    await waitScreen('settings');
  });

  await check('the screens in the dark appearance', async () => {
    const { appearance } = e2e.page;
    await appearance('Dark');
    await waitOn('the dark page', () => e2e.run(`return document.documentElement.dataset.theme === 'dark';`));
    await screenshot('dark-settings-appearance');
    await click('#settings-security');
    await waitOn('the consents in the dark', async () => (await consentRows()).length === 4);
    await showConsentRows();
    await screenshot('dark-activity-log-consents');
    const menu = await openWindowMenu(e2e, 'dark-window-menu');
    assert.ok(insideWindow(menu), JSON.stringify(menu));
    for (const [href, screen] of [['/dashboard', 'dashboard'], ['/clients', 'clients'], ['/sessions', 'sessions'], ['/assistant', 'assistant'], ['/help', 'help']]) {
      await click(`a[href="${href}"]`);
      await waitScreen(screen);
      await screenshot(`dark-${screen}`);
    }
    await click('#open-licences');
    await waitOn('the licence list', () => e2e.run(`return !!document.getElementById('licence-list');`), 20000);
    await screenshot('dark-licences');
    await openGemmaTerms();
    await screenshot('dark-licences-gemma-terms');
    await click('#licences-close');
    await click('#nav-new-session');
    await waitScreen('new-session');
    await screenshot('dark-new-session');
    await meterHearsTone();
    await meterHearsSilence('dark-new-session-no-sound');
    await click('#session-date');
    await waitOn('the calendar in the dark', () => e2e.run(`return !!document.getElementById('session-date-calendar');`));
    await screenshot('dark-new-session-calendar');
    await type('#session-date-calendar [tabindex="0"]', '\uE00C');
    await waitOn('the calendar closed', () => e2e.run(`return !document.getElementById('session-date-calendar');`));
    // An open select's list follows the page's palette, not the toolkit's blue highlight.
    const palette = { surface: [0x1a, 0x1e, 0x21], selected: [0x2c, 0x32, 0x37], toolkitBlue: [0x21, 0x5d, 0x9c],
      lightSurface: [0xff, 0xff, 0xff] };
    const dark = await openSelectList(e2e, '#session-client', 'dark-select-open', palette);
    assert.ok(dark.shares.surface + dark.shares.selected > 0.5, JSON.stringify(dark.shares));
    assert.ok(dark.shares.toolkitBlue < 0.01 && dark.shares.lightSurface < 0.05, JSON.stringify(dark.shares));
    await e2e.page.openSession(notesOnly);
    await waitOn('the notes tab open in the dark', () => e2e.run(`return document.getElementById('tab-notes')?.getAttribute('aria-selected') === 'true';`));
    await screenshot('dark-notes-only-session');
    await click('a[href="/settings"]');
    await waitScreen('settings');
    await appearance('Light');
    await click('#nav-new-session');
    await waitScreen('new-session');
    const light = await openSelectList(e2e, '#session-client', 'light-select-open',
      { surface: [0xff, 0xff, 0xff], selected: [0xe5, 0xe4, 0xdd], toolkitBlue: [0x21, 0x5d, 0x9c] });
    assert.ok(light.shares.surface + light.shares.selected > 0.5, JSON.stringify(light.shares));
    assert.ok(light.shares.toolkitBlue < 0.01, JSON.stringify(light.shares));
    await click('a[href="/dashboard"]');
    await waitScreen('dashboard');
  });

  await check('opening the workspace without an app lock is no unlock in the activity log', async () => {
    const { rows } = (await e2e.invoke('list_activity_log', { input: {} })).value;
    assert.ok(rows.some((row) => row.event === 'signed_in'), JSON.stringify(rows.map((row) => row.event)));
    assert.equal(rows.filter((row) => row.event === 'unlocked').length, 0);
  });

  await check('with a PIN set, the lock button locks the page and the PIN typed into the lock card opens it again', async () => {
    await e2e.startCommand('pin', 'set_app_lock', { input: { method: 'pin', newSecret: PIN, currentSecret: null, biometric: false, idleMinutes: 5 } });
    await answerPasswordDialog(ACCOUNT_PASSWORD);
    const set = await e2e.outcome('pin');
    assert.equal(set.error, undefined, JSON.stringify(set.error));
    await click('button[aria-label="Lock Talvorin"]');
    await waitScreen('locked', 20000);
    // Digits typed as soon as the card shows land in its cells: nothing is clicked first.
    await e2e.page.keys('1357');
    await waitOn('the PIN prompt', async () => (await text('#unlock-label')) === 'Enter your 8-digit PIN');
    // One field drawn as a cell per digit, the digits typed so far as dots.
    assert.equal(await e2e.run(`return document.querySelectorAll('.pin-cells .pin-cell').length;`), 8);
    await waitOn('four cells filled', () => e2e.run(`return document.querySelectorAll('.pin-cell-filled').length === 4;`));
    assert.equal(await e2e.run(`return document.activeElement?.id ?? null;`), 'unlock-secret');
    // Who is signed in, and why the card shows.
    assert.equal(await text('#lock-account'), `Signed in as ${users.alex.name}`);
    assert.equal(await text('#lock-reason'), 'You locked Talvorin. Your workspace stays encrypted.');
    await screenshot('locked');
    await type('#unlock-secret', '2468');
    await click('.lock-card button[type="submit"]');
    await waitOn('the refusal', async () => (await text('#unlock-error')) === "That PIN didn't match. Try again.");
    await screenshot('locked-wrong-pin');
    assert.equal(await e2e.run("return document.getElementById('unlock-secret').value;"), '', 'a refused PIN is cleared');
    assert.equal(await e2e.run(`return document.querySelectorAll('.pin-cell-filled').length;`), 0);
    // The field keeps the focus for the next try.
    await waitOn('the field focused again', async () => (await e2e.run(`return document.activeElement?.id ?? null;`)) === 'unlock-secret');
    await type('#unlock-secret', PIN);
    await click('.lock-card button[type="submit"]');
    await waitScreen('dashboard', 60000);
    await waitOn('the session in the recent list', async () => (await text('#screen')).includes('Robin Example'));
    await screenshot('unlocked');
  });

  await check('in the dark the lock card draws its cells too', async () => {
    await e2e.page.appearance('Dark');
    // The lock's shortcut, then the digits straight away.
    await e2e.page.chord('\uE009', '\uE008', 'L');
    await waitScreen('locked', 20000);
    await e2e.page.keys(PIN.slice(0, 3));
    await waitOn('the PIN prompt', async () => (await text('#unlock-label')) === 'Enter your 8-digit PIN');
    await waitOn('three cells filled', () => e2e.run(`return document.querySelectorAll('.pin-cell-filled').length === 3;`));
    assert.equal(await text('#lock-account'), `Signed in as ${users.alex.name}`);
    await screenshot('dark-locked');
    await type('#unlock-secret', PIN.slice(3));
    await click('.lock-card button[type="submit"]');
    await waitOn('the workspace again', async () => !['locked', null].includes(await e2e.page.screen()), 60000);
    await e2e.page.appearance('Light');
  });

  await check('a keyring the desktop left locked: with no prompt to show, the start says what unlocks it', async () => {
    await e2e.quitApp();
    execFileSync('dbus-send', ['--session', '--dest=org.freedesktop.secrets', '--print-reply', '/org/freedesktop/secrets',
      'org.freedesktop.Secret.Service.Lock', 'array:objpath:/org/freedesktop/secrets/collection/login'],
    { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: e2e.state.env.DBUS_SESSION_BUS_ADDRESS }, stdio: 'ignore' });
    await e2e.openApp();
    await waitScreen('start-error', 60000);
    assert.equal(await text('#screen .callout'), 'Unlock your login keyring (Passwords and Keys), then select Try again.');
    assert.equal(await text('#start-retry'), 'Try again');
    await screenshot('keyring-locked');
  });

  await check('Try again asks the keyring to unlock: its own prompt shows, and its password opens the workspace', async () => {
    // The desktop's prompter, on the test's bus and display, as a desktop session runs it.
    const prompter = spawn('/usr/libexec/gcr-prompter', [], { env: { ...e2e.state.env }, stdio: 'ignore' });
    try {
      await waitFor('the prompter on the bus', () => spawnSync('dbus-send', ['--session', '--print-reply=literal',
        '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner',
        'string:org.gnome.keyring.SystemPrompter'], { env: { ...process.env, ...e2e.state.env }, encoding: 'utf8' })
        .stdout.includes('true'));
      await click('#start-retry');
      const prompt = await waitFor('the keyring\'s prompt', async () => {
        const ids = (await xdotool(e2e.state.display, ['search', '--onlyvisible', '--name', 'Unlock'])).split(/\s+/).filter(Boolean);
        return ids[0];
      }, 60000);
      displayShot(e2e, 'keyring-unlock-prompt');
      await xdotool(e2e.state.display, ['windowfocus', '--sync', prompt]);
      await xdotool(e2e.state.display, ['type', '--delay', '20', 'talvorin-test']);
      await xdotool(e2e.state.display, ['key', 'Return']);
      // The account is read; the workspace then asks for its PIN, as any start with an app lock does.
      await waitOn('the workspace past the keyring', async () => ['locked', 'dashboard'].includes(await e2e.page.screen()), 120000);
      await screenshot('keyring-unlocked');
    } finally {
      prompter.kill();
    }
  });
} catch (error) {
  rmSync(pamHome, { recursive: true, force: true });
  await e2e.finish(error);
}
rmSync(pamHome, { recursive: true, force: true });
await e2e.finish();
