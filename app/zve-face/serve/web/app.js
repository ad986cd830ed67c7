// The zve-face page: the browser's camera with the server's answers drawn
// over it, enrolment from 20 camera frames, the people list and a picture
// upload. Names are only ever written as text (textContent, fillText).
'use strict';

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// --- The token: from the address's #token=..., kept for this tab only.
let token = sessionStorage.getItem('zve-token') || '';
if (location.hash.startsWith('#token=')) {
  token = decodeURIComponent(location.hash.slice(7));
  sessionStorage.setItem('zve-token', token);
  history.replaceState(null, '', location.pathname);
}

function showMessage(text, isError) {
  const m = $('message');
  m.textContent = text || '';
  m.hidden = !text;
  m.classList.toggle('error', !!isError);
}

let busyShown = false;
function setBusy(busy) {
  if (busy && !busyShown) showMessage('The server is busy: frames are skipped until it catches up.');
  if (!busy && busyShown) showMessage('');
  busyShown = busy;
}

// fetch with the token; resolves to {status, data} (data: parsed JSON or a Blob).
async function api(method, path, body, contentType, extraHeaders) {
  const headers = Object.assign({}, extraHeaders);
  if (token) headers.Authorization = 'Bearer ' + token;
  if (contentType) headers['Content-Type'] = contentType;
  let res;
  try {
    res = await fetch(path, { method, headers, body, cache: 'no-store' });
  } catch (e) {
    return { status: 0, data: { error: 'the server cannot be reached' } };
  }
  if (res.status === 401) $('token-form').hidden = false;
  const type = res.headers.get('Content-Type') || '';
  const data = type.startsWith('application/json') ? await res.json().catch(() => ({})) : await res.blob();
  return { status: res.status, data };
}

$('token-form').addEventListener('submit', (e) => {
  e.preventDefault();
  token = $('token').value.trim();
  sessionStorage.setItem('zve-token', token);
  $('token-form').hidden = true;
  showMessage('');
  refreshPeople();
});

// --- Health badge.
async function updateHealth() {
  const { status, data } = await api('GET', '/api/health');
  const badge = $('health');
  badge.className = 'badge';
  if (status === 200 && data.ready) {
    badge.textContent = `ready · ${data.people} enrolled · queue ${data.queue}/${data.queue_limit}`;
    badge.classList.add(data.queue >= data.queue_limit ? 'busy' : 'ok');
  } else if (status === 200) {
    badge.textContent = 'loading the networks…';
  } else {
    badge.textContent = status === 401 ? 'token needed' : 'server unreachable';
    badge.classList.add('down');
  }
}

async function pollHealth() {
  for (;;) {
    await updateHealth();
    await sleep(2000);
  }
}

// --- Drawing faces over a picture (canvas sized in the picture's pixels).
function drawFaces(ctx, faces, width) {
  const line = Math.max(2, Math.round(width / 240));
  ctx.lineWidth = line;
  ctx.font = `${Math.max(14, Math.round(width / 28))}px system-ui, sans-serif`;
  ctx.textBaseline = 'bottom';
  for (const f of faces) {
    const [l, t, r, b] = f.box;
    const colour = f.known ? '#1c1' : '#f90';
    // The similarity decides (with the margin), as in the command line's pictures.
    const caption = `${f.known ? f.name : 'unknown'} · similarity ${f.similarity.toFixed(2)}`;
    ctx.strokeStyle = colour;
    ctx.strokeRect(l, t, r - l, b - t);
    const w = ctx.measureText(caption).width + 2 * line;
    const h = parseInt(ctx.font, 10) + line;
    const y = t - h < 0 ? t + h : t;
    ctx.fillStyle = colour;
    ctx.fillRect(l - line / 2, y - h, w, h);
    ctx.fillStyle = '#000';
    ctx.fillText(caption, l + line, y - line / 2);
  }
}

function listFaces(ul, faces) {
  ul.replaceChildren();
  for (const f of faces) {
    const li = document.createElement('li');
    li.textContent = f.known
      ? `${f.name} (label ${f.label}, similarity ${f.similarity.toFixed(2)})`
      : f.nearest_label !== null
        ? `unknown (nearest ${f.nearest_name}, similarity ${f.similarity.toFixed(2)})`
        : f.quality ? `face ${f.quality}` : 'unknown (nobody enrolled)';
    if (f.known) {
      li.className = 'known';
      li.dataset.name = f.name;
    }
    ul.appendChild(li);
  }
}

// --- The browser's camera.
const video = $('video');
const overlay = $('overlay');
const grabCanvas = document.createElement('canvas');
let streaming = false;
let liveFaces = [];
let paused = false;

function grabFrame() {
  grabCanvas.width = video.videoWidth;
  grabCanvas.height = video.videoHeight;
  grabCanvas.getContext('2d').drawImage(video, 0, 0);
  return new Promise((resolve) => grabCanvas.toBlob(resolve, 'image/jpeg', 0.85));
}

function drawLive() {
  if (streaming && video.videoWidth) {
    overlay.width = video.videoWidth;
    overlay.height = video.videoHeight;
    const ctx = overlay.getContext('2d');
    ctx.drawImage(video, 0, 0);
    drawFaces(ctx, liveFaces, overlay.width);
  }
  requestAnimationFrame(drawLive);
}

// One identify request at a time: frames go at the rate the server answers.
async function identifyLoop() {
  let count = 0;
  let since = performance.now();
  while (streaming) {
    if (paused || !video.videoWidth) {
      await sleep(100);
      continue;
    }
    const blob = await grabFrame();
    const { status, data } = await api('POST', '/api/identify', blob, 'image/jpeg');
    if (status === 200) {
      setBusy(false);
      liveFaces = data.faces;
      listFaces($('live-faces'), data.faces);
      ++count;
    } else if (status === 503) {
      setBusy(true);
      await sleep(500);
    } else {
      await sleep(1000);
    }
    const now = performance.now();
    if (now - since > 2000) {
      $('rate').textContent = `${(count * 1000 / (now - since)).toFixed(1)} frames/s identified`;
      count = 0;
      since = now;
    }
  }
}

async function startCamera() {
  if (streaming) return;
  if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
    showMessage('This browser offers the camera only to pages on https or on localhost; ' +
                'use the picture upload instead.', true);
    return;
  }
  try {
    video.srcObject = await navigator.mediaDevices.getUserMedia({ video: { width: 640, height: 480 }, audio: false });
    await video.play();
  } catch (e) {
    const why = e.name === 'NotAllowedError' ? 'The camera was refused: allow it for this page and press "Start camera", or use the picture upload.'
      : e.name === 'NotFoundError' ? 'No camera was found: use the picture upload.'
      : e.name === 'NotReadableError' ? 'The camera is in use by another program.'
      : 'The camera cannot be opened: ' + e.message;
    showMessage(why, true);
    return;
  }
  showMessage('');
  streaming = true;
  $('camera-start').disabled = true;
  identifyLoop();
}

$('camera-start').addEventListener('click', startCamera);

// --- Enrolment from 20 camera frames taken over four seconds.
const kFrames = 20;
$('enrol-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const name = $('enrol-name').value;
  const label = $('enrol-label').value.trim();
  const result = $('enrol-result');
  if (!streaming) {
    result.textContent = 'Start the camera first.';
    return;
  }
  $('enrol-button').disabled = true;
  const progress = $('enrol-progress');
  progress.hidden = false;
  progress.value = 0;
  const form = new FormData();
  for (let i = 0; i < kFrames; ++i) {
    result.textContent = `Taking frame ${i + 1} of ${kFrames}…`;
    form.append('frame' + i, await grabFrame(), `frame${i}.jpg`);
    progress.value = i + 1;
    await sleep(200);
  }
  result.textContent = 'Enrolling…';
  let path = '/api/enrol?name=' + encodeURIComponent(name);
  if (label !== '') path += '&label=' + encodeURIComponent(label);
  paused = true;
  // One key for this enrolment and its retries: the server enrols it once.
  const key = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
  let answer;
  for (let attempt = 0; attempt < 10; ++attempt) {
    answer = await api('POST', path, form, undefined, { 'Idempotency-Key': key });
    if (answer.status !== 503) break;
    await sleep(500);
  }
  paused = false;
  const { status, data } = answer;
  if (status === 200) {
    result.textContent = `Enrolled ${data.name} as label ${data.label}: ${data.embeddings} embeddings, ` +
      `${data.from_frames} from the frames (faces found in ${data.pictures - data.without_face} of ${data.pictures}` +
      (data.several_faces ? `; ${data.several_faces} with several faces left out` : '') + ').';
    $('enrol-name').value = '';
    $('enrol-label').value = '';
  } else {
    result.textContent = 'Not enrolled: ' + (data.error || `status ${status}`);
  }
  progress.hidden = true;
  $('enrol-button').disabled = false;
  refreshPeople();
});

// --- People.
async function refreshPeople() {
  const { status, data } = await api('GET', '/api/people');
  if (status !== 200) return;
  const body = $('people').tBodies[0];
  body.replaceChildren();
  for (const p of data.people) {
    const row = body.insertRow();
    row.dataset.label = p.label;
    row.insertCell().textContent = p.label;
    row.insertCell().textContent = p.name;
    row.insertCell().textContent = p.embeddings;
    const actions = row.insertCell();
    const rename = document.createElement('button');
    rename.type = 'button';
    rename.textContent = 'Rename';
    rename.addEventListener('click', async () => {
      const name = prompt('New name for label ' + p.label, p.name);
      if (name === null) return;
      const r = await api('PUT', '/api/people/' + p.label, JSON.stringify({ name }), 'application/json');
      if (r.status !== 200) showMessage('Not renamed: ' + (r.data.error || r.status), true);
      refreshPeople();
    });
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'remove';
    remove.textContent = 'Remove';
    remove.addEventListener('click', async () => {
      if (!confirm(`Remove ${p.name} (label ${p.label}) and their ${p.embeddings} embeddings?`)) return;
      const r = await api('DELETE', '/api/people/' + p.label);
      if (r.status !== 200) showMessage('Not removed: ' + (r.data.error || r.status), true);
      refreshPeople();
    });
    actions.append(rename, ' ', remove);
  }
  $('people-empty').hidden = data.people.length > 0;
  updateHealth();
}

// --- Picture upload.
$('picture').addEventListener('change', async () => {
  const file = $('picture').files[0];
  if (!file) return;
  const { status, data } = await api('POST', '/api/identify', file, file.type || 'image/jpeg');
  const ul = $('picture-faces');
  if (status !== 200) {
    ul.replaceChildren();
    const li = document.createElement('li');
    li.textContent = 'Not identified: ' + (data.error || `status ${status}`);
    ul.appendChild(li);
    return;
  }
  const bitmap = await createImageBitmap(file);
  const canvas = $('picture-view');
  canvas.width = bitmap.width;
  canvas.height = bitmap.height;
  const ctx = canvas.getContext('2d');
  ctx.drawImage(bitmap, 0, 0);
  drawFaces(ctx, data.faces, canvas.width);
  listFaces(ul, data.faces);
});

// --- The server's own camera, when it has one (--camera): its latest frame
// and the faces found in it, from one snapshot, and its state.
function base64Bytes(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; ++i) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

function showServerCameraState(camera) {
  const line = $('server-camera-state');
  if (!camera) return;
  line.textContent = camera.state === 'streaming' ? `streaming · ${camera.frames} frames`
    : camera.state === 'reconnecting' ? `reconnecting since ${camera.since}`
      : camera.state === 'lost' ? `lost: ${camera.problem}` : 'starting…';
  line.className = camera.state === 'streaming' ? 'muted' : 'camera-problem';
}

async function pollServerCamera() {
  const health = await api('GET', '/api/health');
  if (health.status !== 200 || !health.data.camera) return;
  for (let i = 0; ; ++i) {
    if (i % 4 === 0) {
      const h = await api('GET', '/api/health');
      if (h.status === 200) showServerCameraState(h.data.camera);
    }
    const info = await api('GET', '/api/camera?picture=1');
    $('server-camera').hidden = false;
    if (info.status === 200 && info.data.jpeg) {
      const bitmap = await createImageBitmap(new Blob([base64Bytes(info.data.jpeg)], { type: 'image/jpeg' }));
      const canvas = $('server-view');
      canvas.width = bitmap.width;
      canvas.height = bitmap.height;
      const ctx = canvas.getContext('2d');
      ctx.drawImage(bitmap, 0, 0);
      drawFaces(ctx, info.data.faces, canvas.width);
      listFaces($('server-faces'), info.data.faces);
    }
    await sleep(500);
  }
}

requestAnimationFrame(drawLive);
pollHealth();
refreshPeople();
pollServerCamera();
startCamera();
