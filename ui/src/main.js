// The workspace page shell: mounts, tells the desktop it is ready, and opens the screens the
// desktop's menus and status item ask for.
import { errorMessage, invoke, listen } from './bridge.js';
import { openLicencesDialog } from './window-chrome.js';

const screens = {
  workspace: { title: 'Workspace', text: 'Your sessions, clients and notes appear here.' },
  about: { title: 'About Talvorin', text: 'Session recording, on-device transcription and notes.' },
  settings: { title: 'Settings', text: 'Workspace, recording and security preferences.' },
  newSession: { title: 'New session', text: 'Choose a client and record consent to begin.' },
};

function element(tag, attributes = {}, children = []) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  for (const child of children) node.append(child);
  return node;
}

function showScreen(name) {
  const screen = screens[name] ?? screens.workspace;
  const main = document.getElementById('screen');
  main.dataset.screen = name in screens ? name : 'workspace';
  main.replaceChildren(element('h1', {}, [screen.title]), element('p', {}, [screen.text]));
  if (name === 'about') {
    const button = element('button', { type: 'button', id: 'licences' }, ['Open-source licences']);
    button.addEventListener('click', () => showLicences());
    main.append(button);
  }
}

function notice(text) {
  const banner = document.getElementById('notice');
  banner.textContent = text;
  banner.hidden = !text;
}

async function showLicences() {
  try {
    await openLicencesDialog((close) => {
      const dialog = element('div', { class: 'dialog', role: 'dialog', 'aria-label': 'Open-source licences' }, [
        element('h2', {}, ['Open-source licences']),
        element('p', {}, ['Talvorin is built with open-source software; each component keeps its own licence.']),
      ]);
      const done = element('button', { type: 'button' }, ['Close']);
      done.addEventListener('click', async () => {
        dialog.remove();
        await close();
      });
      dialog.append(done);
      document.body.append(dialog);
    });
  } catch (error) {
    notice(errorMessage(error));
  }
}

function mount() {
  const nav = element('nav', {}, Object.entries(screens).map(([name, screen]) => {
    const link = element('button', { type: 'button', 'data-screen': name }, [screen.title]);
    link.addEventListener('click', () => showScreen(name));
    return link;
  }));
  const notices = element('div', { id: 'notice', role: 'status' });
  notices.hidden = true;
  document.getElementById('app').replaceChildren(nav, notices, element('main', { id: 'screen' }));
  showScreen('workspace');

  window.addEventListener('talvorin:native-action', () => showScreen(window.__talvorinNativeAction));
  listen('quit-recording-requested', () => {
    showScreen('workspace');
    notice('A recording is still open. Finish or discard it before quitting Talvorin.');
  });
}

mount();
invoke('complete_startup').catch((error) => notice(errorMessage(error)));
