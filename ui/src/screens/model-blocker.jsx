// An action that needs an on-device model: whether it can start now, and the sentence that says
// why not, shown beside it before it is pressed (its countdown read from the page's clock).
import { Clocked } from '../clock.jsx';
import { useStore } from '../hooks.js';
import { countsDown, modelBlocker } from '../model-readiness.js';
import { jobs, models } from '../stores/workspace.js';
import { Icon } from '../ui/icons.jsx';

export function useModelBlocker(capability) {
  const modelState = useStore(models);
  const jobState = useStore(jobs);
  const status = modelState.status === 'ready' ? modelState.value : null;
  const jobList = jobState.status === 'ready' ? jobState.value : [];
  const blocked = modelBlocker(status, capability, jobList);
  const note = (id) => blocked && (
    <p class="meta with-icon model-blocked" id={id}><Icon name="clock" size={16} />
      <Clocked ticking={countsDown(jobList)} text={(now) => modelBlocker(status, capability, jobList, now)} /></p>
  );
  return [blocked, note];
}
