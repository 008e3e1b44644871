import { h, render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import htm from 'htm';

const html = htm.bind(h);
const isFontLoaded =
    document.fonts.load('16px Inter').then((faces) => faces.length > 0, () => false);

// The verdict comes once the effect has run and the count is rendered.
function Counter() {
  const [count, setCount] = useState(0);
  useEffect(() => setCount(1), []);
  useEffect(() => {
    if (count !== 1) return;
    isFontLoaded.then((isLoaded) => { document.title = isLoaded ? 'played' : 'broken'; });
  }, [count]);
  return html`<p id="count">${count}</p>`;
}

render(html`<${Counter} />`, document.getElementById('app'));
