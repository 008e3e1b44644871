// Lantern Drift: steer a lantern through rising sparks. Shows the launcher session's state.

const stateLabel = document.getElementById('session-state');

function showSession(state) {
  stateLabel.textContent = state;
  stateLabel.dataset.state = state;
}

function watchSession() {
  const source = new EventSource('/__vesnaro/session');
  source.onmessage = (event) => {
    if (event.data === 'vesnaro-session-ready') showSession('live');
  };
  // The launcher ends the stream when it stops; reconnecting would only find it gone.
  source.onerror = () => {
    if (source.readyState === EventSource.OPEN) return;
    showSession('ended');
    source.close();
  };
}

async function loadJson(path) {
  const response = await fetch(path);
  if (!response.ok) throw new Error(`${path}: HTTP ${response.status}`);
  return response.json();
}

function makeSpark(field, anywhere) {
  return {
    x: Math.random() * field.width,
    y: anywhere ? Math.random() * field.height : field.height + 10,
    drift: (Math.random() - 0.5) * 20,
    glow: 2 + Math.random() * 2,
  };
}

function startGame(config) {
  const canvas = document.getElementById('game');
  const draw = canvas.getContext('2d');
  const field = config.field;
  const lantern = { x: field.width / 2, y: field.height / 2, targetX: null, targetY: null };
  const sparks = Array.from({ length: config.sparks.count }, () => makeSpark(field, true));
  const keys = new Set();
  let score = 0;
  let last = performance.now();

  addEventListener('keydown', (event) => keys.add(event.key));
  addEventListener('keyup', (event) => keys.delete(event.key));
  canvas.addEventListener('pointermove', (event) => {
    const box = canvas.getBoundingClientRect();
    lantern.targetX = ((event.clientX - box.left) / box.width) * field.width;
    lantern.targetY = ((event.clientY - box.top) / box.height) * field.height;
  });

  function steer(dt) {
    const step = config.lantern.speed * dt;
    const dx = (keys.has('ArrowRight') ? 1 : 0) - (keys.has('ArrowLeft') ? 1 : 0);
    const dy = (keys.has('ArrowDown') ? 1 : 0) - (keys.has('ArrowUp') ? 1 : 0);
    if (dx || dy) {
      lantern.targetX = null;
      lantern.x += dx * step;
      lantern.y += dy * step;
    } else if (lantern.targetX !== null) {
      lantern.x += Math.max(-step, Math.min(step, lantern.targetX - lantern.x));
      lantern.y += Math.max(-step, Math.min(step, lantern.targetY - lantern.y));
    }
    lantern.x = Math.max(0, Math.min(field.width, lantern.x));
    lantern.y = Math.max(0, Math.min(field.height, lantern.y));
  }

  function update(dt) {
    steer(dt);
    sparks.forEach((spark, i) => {
      spark.y -= config.sparks.riseSpeed * dt;
      spark.x += spark.drift * dt;
      const caught = Math.hypot(spark.x - lantern.x, spark.y - lantern.y) < config.lantern.reach;
      if (caught) document.getElementById('score').textContent = String(++score);
      if (caught || spark.y < -10) sparks[i] = makeSpark(field, false);
    });
  }

  function render() {
    const sky = draw.createLinearGradient(0, 0, 0, field.height);
    sky.addColorStop(0, '#1b2a4a');
    sky.addColorStop(1, '#6a3d9a');
    draw.fillStyle = sky;
    draw.fillRect(0, 0, field.width, field.height);
    draw.fillStyle = '#ffc45c';
    for (const spark of sparks) {
      draw.beginPath();
      draw.arc(spark.x, spark.y, spark.glow, 0, Math.PI * 2);
      draw.fill();
    }
    const halo = draw.createRadialGradient(lantern.x, lantern.y, 2, lantern.x, lantern.y, 30);
    halo.addColorStop(0, 'rgb(255 196 92 / 95%)');
    halo.addColorStop(1, 'rgb(224 122 95 / 0%)');
    draw.fillStyle = halo;
    draw.fillRect(lantern.x - 30, lantern.y - 30, 60, 60);
  }

  function frame(now) {
    update(Math.min(0.05, (now - last) / 1000));
    last = now;
    render();
    requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);
}

function playIntro() {
  const intro = document.getElementById('intro');
  const video = document.getElementById('intro-video');
  const close = () => {
    video.pause();
    intro.hidden = true;
  };
  document.getElementById('start').addEventListener('click', close);
  video.addEventListener('ended', close);
  video.play().catch(() => {});  // autoplay may be refused; the button still starts the game
}

watchSession();
playIntro();
try {
  const [manifest, config] = await Promise.all(
      [loadJson('index.json'), loadJson('app-config.json')]);
  document.getElementById('build').textContent = `${config.title} ${manifest.version}`;
  startGame(config);
} catch (error) {
  document.getElementById('build').textContent = `Could not load the game: ${error.message}`;
}
