// Screens that come with the second half of the page: a heading and a calm sentence meanwhile.
import { Empty } from '../ui/primitives.jsx';

export function Later({ title }) {
  return (
    <section class="screen" data-screen={title.toLowerCase()} id="screen">
      <header class="screen-head"><div><h1>{title}</h1></div></header>
      <Empty icon="clock" title={`${title} isn't available in this version yet`} text="Your records are safe; this screen arrives with a later update." />
    </section>
  );
}
