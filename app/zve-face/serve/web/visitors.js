// The page's Visitors and Recent views: unknown faces the server's camera
// kept, grouped by person (name, ignore or forget a group with one click),
// and the recent sightings, known and unknown ("Not this person" on a named
// one). Uses app.js's $, api and showMessage; names are written as text.
'use strict';

// Crops are fetched with the token and shown from blob: addresses, kept by
// sighting id while the sighting is listed.
const visitorCrops = new Map();

async function visitorCrop(id) {
  if (visitorCrops.has(id)) return visitorCrops.get(id);
  const { status, data } = await api('GET', `/api/sightings/${id}/crop.jpg`);
  const url = status === 200 && data instanceof Blob ? URL.createObjectURL(data) : '';
  visitorCrops.set(id, url);
  return url;
}

function forgetCrops(keep) {
  for (const [id, url] of visitorCrops) {
    if (keep.has(id)) continue;
    if (url) URL.revokeObjectURL(url);
    visitorCrops.delete(id);
  }
}

function whenText(seconds) {
  return new Date(seconds * 1000).toLocaleString();
}

async function thumbnail(id) {
  const img = document.createElement('img');
  img.className = 'thumb';
  img.alt = 'sighting ' + id;
  const url = id ? await visitorCrop(id) : '';
  if (url) img.src = url;
  return img;
}

function actionButton(text, className, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  b.className = className;
  b.addEventListener('click', onClick);
  return b;
}

async function visitorAction(method, path, body, failure) {
  const r = await api(method, path, body ? JSON.stringify(body) : undefined, body ? 'application/json' : undefined);
  if (r.status !== 200) showMessage(failure + ': ' + (r.data.error || `status ${r.status}`), true);
  await refreshVisitors();
  if (typeof refreshPeople === 'function') refreshPeople();
  return r.status === 200;
}

// One visitor group: its newest crop, counts and times, and the actions.
async function visitorItem(v) {
  const li = document.createElement('li');
  li.className = 'visitor';
  li.dataset.id = v.id;
  li.appendChild(await thumbnail(v.crops[0]));
  const text = document.createElement('div');
  const title = document.createElement('strong');
  title.textContent = `Visitor ${v.id}` + (v.ignored ? ' (ignored)' : '');
  const seen = document.createElement('div');
  seen.className = 'muted';
  seen.textContent = `${v.sightings} sighting${v.sightings === 1 ? '' : 's'}, first ${whenText(v.first)}, ` +
      `last ${whenText(v.last)}, ${v.cameras.join(', ')}`;
  text.append(title, seen);
  const name = document.createElement('input');
  name.className = 'visitor-name';
  name.placeholder = 'Name';
  name.maxLength = 200;
  const actions = document.createElement('div');
  actions.append(
      name,
      actionButton('Name', 'visitor-name-button', async () => {
        if (!name.value.trim()) return showMessage('Give the visitor a name first.', true);
        if (await visitorAction('POST', `/api/visitors/${v.id}/name`, { name: name.value }, 'Not named')) {
          showMessage(`Visitor ${v.id} is now ${name.value.trim()}.`);
        }
      }),
      actionButton('Ignore', 'visitor-ignore', () => visitorAction('POST', `/api/visitors/${v.id}/ignore`, null, 'Not ignored')),
      actionButton('Forget', 'visitor-forget remove', () => {
        if (confirm(`Forget visitor ${v.id} and delete their pictures?`)) {
          visitorAction('DELETE', `/api/visitors/${v.id}`, null, 'Not forgotten');
        }
      }));
  text.appendChild(actions);
  li.appendChild(text);
  return li;
}

// One recent sighting: who it was taken for, and "Not this person" on a
// named one.
async function sightingItem(s) {
  const li = document.createElement('li');
  li.className = 'sighting';
  li.dataset.id = s.id;
  li.appendChild(await thumbnail(s.crop ? s.id : 0));
  const text = document.createElement('div');
  const who = document.createElement('strong');
  who.textContent = s.known ? s.name : `Unknown (visitor ${s.group})`;
  if (s.known) who.className = 'known';
  const seen = document.createElement('div');
  seen.className = 'muted';
  seen.textContent = `${whenText(s.last)}, ${s.camera}` + (s.rejected ? ', not this person' : '');
  text.append(who, seen);
  if (s.known && !s.rejected) {
    text.appendChild(actionButton('Not this person', 'sighting-reject', () =>
      visitorAction('POST', `/api/sightings/${s.id}/reject`, null, 'Not rejected')));
  }
  li.appendChild(text);
  return li;
}

let visitorsShown = '';
async function refreshVisitors() {
  const [visitors, recent] = await Promise.all([api('GET', '/api/visitors'), api('GET', '/api/sightings?limit=20')]);
  if (visitors.status !== 200 || recent.status !== 200) return;
  // Redrawn only when something changed (an input being typed in stays).
  const shown = JSON.stringify([visitors.data, recent.data]);
  if (shown === visitorsShown) return;
  visitorsShown = shown;
  const keep = new Set();
  for (const v of visitors.data.visitors) v.crops.forEach((id) => keep.add(id));
  for (const s of recent.data.sightings) keep.add(s.id);
  const groups = await Promise.all(visitors.data.visitors.map(visitorItem));
  const sightings = await Promise.all(recent.data.sightings.map(sightingItem));
  $('visitors').replaceChildren(...groups);
  $('recent').replaceChildren(...sightings);
  $('visitors-empty').hidden = groups.length > 0;
  $('recent-empty').hidden = sightings.length > 0;
  forgetCrops(keep);
}

async function pollVisitors() {
  for (;;) {
    // While a name is being typed the list stays as it is.
    if (!document.activeElement || !document.activeElement.classList.contains('visitor-name')) {
      await refreshVisitors();
    }
    await sleep(2000);
  }
}

pollVisitors();
