// The workspace page: mounts, tells the desktop it is up, then the gate decides what to show.
import { render, h } from 'preact';
import { App } from './app.jsx';
import { applyAppearance } from './appearance.js';
import { startWorkspace } from './stores/workspace.js';

applyAppearance();
render(h(App, null), document.getElementById('app'));
startWorkspace();
