// The start-up page: shown while the workspace page loads behind it.
document.getElementById('status').textContent = 'Opening your workspace…';
