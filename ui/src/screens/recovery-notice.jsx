// The shell's banner for what the last run left cut off: shown once, until dismissed.
import { useStore } from '../hooks.js';
import { dismissRecoveryNotice, recoveryNotice } from '../stores/recovery-notice.js';
import { Icon } from '../ui/icons.jsx';
import { Button } from '../ui/primitives.jsx';

export function RecoveryNoticeBanner() {
  const message = useStore(recoveryNotice);
  if (!message) return null;
  return (
    <div class="callout callout-warning shell-banner" role="status" id="recovery-notice">
      <Icon name="triangle-alert" size={16} />
      <span class="shell-banner-text">{message}</span>
      <Button kind="ghost" size="sm" icon="x" aria-label="Dismiss" id="recovery-notice-dismiss"
        onClick={dismissRecoveryNotice} />
    </div>
  );
}
