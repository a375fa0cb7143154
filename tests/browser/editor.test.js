// The status editor against a real room service: what the user types reaches
// the card and the service, and pictures are cut, flattened and refused the
// way the card's small square photo needs.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createRoom, updateProfile, useServiceAndBrowser, waitFor,
} from './harness.js';
import {
  nextPoll, openInRoom, recordApi, serviceRoom, shownText,
} from './fixtures/room.js';
import {
  FILL, animatedGif, drawPicture, near, samplePixels, solidBmp, solidJpegBase64,
} from './fixtures/pictures.js';

const INVALID_PHOTO = 'Не удалось сохранить фото. Попробуй другое изображение.';
const RED = [255, 0, 0];
const GREEN = [0, 160, 0];
const YELLOW = [255, 230, 0];
const BLUE = [0, 0, 255];
const WHITE = [255, 255, 255];
const css = ([r, g, b]) => `rgb(${r},${g},${b})`;

let service;
let browser;

useServiceAndBrowser((started, launched) => {
  service = started;
  browser = launched;
});

async function openEditor(page) {
  await page.locator('#members article.member.self button', { hasText: 'Изменить' }).click();
  await page.locator('#edit-dialog').waitFor({ state: 'visible' });
}

// The photo members start with: drawn once, since only the page that
// receives it matters to the tests.
let greenPhoto;

async function startingPhoto() {
  if (!greenPhoto) {
    const scratch = await browser.newPage();
    greenPhoto = await solidJpegBase64(scratch, css(GREEN));
    await scratch.context().close();
  }
  return greenPhoto;
}

/** A member with a photo already set, the page open in the room and the editor open. */
async function editorWithPhoto(name = 'Оля') {
  const photo = await startingPhoto();
  const session = await createRoom(service, name, 'Фото');
  const room = (await updateProfile(service, session, { name, status: 'here', text: '', photo }))
    ?? await serviceRoom(service, session);
  const stored = { token: session.token, room };
  const page = await openInRoom(browser, service, stored);
  await openEditor(page);
  // What the service handed back is what an untouched save must return.
  const received = room.members.find((m) => m.id === room.me).photo;
  return { page, session, received };
}

async function editorWithoutPhoto(name = 'Петя', { beforeLoad } = {}) {
  const session = await createRoom(service, name, 'Без фото');
  const page = await openInRoom(browser, service, session, { beforeLoad });
  await openEditor(page);
  return { page, session };
}

/**
 * Chooses a file in the picker. With `size`, the file is padded with zero
 * bytes to that size inside the page, which spares sending megabytes over.
 */
async function pickFile(page, name, mimeType, buffer, size) {
  if (!size) {
    await page.setInputFiles('#photo-upload', { name, mimeType, buffer });
    return;
  }
  await page.evaluate(({ name, mimeType, base64, size }) => {
    const bytes = new Uint8Array(size);
    bytes.set(Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)));
    const files = new DataTransfer();
    files.items.add(new File([bytes], name, { type: mimeType }));
    const input = document.getElementById('photo-upload');
    input.files = files.files;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }, { name, mimeType, base64: buffer.toString('base64'), size });
}

async function waitForPhotoOutcome(page) {
  await page.waitForFunction(() => !document.getElementById('remove-photo').hidden
      || !document.getElementById('edit-error').hidden);
}

function previewPhoto(page) {
  return page.evaluate(() => {
    const image = document.querySelector('#photo-preview img');
    return image ? image.getAttribute('src') : null;
  });
}

/** Saves the editor and returns the body that went to the service. */
async function saveAndCapture(page) {
  const request = page.waitForRequest((r) => r.method() === 'PATCH' && r.url().endsWith('/api/profile'));
  await page.locator('#edit button.primary').click();
  const body = (await request).postDataJSON();
  await page.locator('#edit-dialog').waitFor({ state: 'hidden' });
  return body;
}

describe('saving the card', () => {
  test('name, status and message reach the card and the service', async () => {
    const { page, session } = await editorWithoutPhoto('Петя');
    await page.fill('#edit [name=name]', 'Маша');
    await page.selectOption('#edit [name=status]', 'busy');
    await page.fill('#edit [name=text]', 'Пишу диплом,\nне звонить');

    const body = await saveAndCapture(page);
    assert.deepEqual(body, { name: 'Маша', status: 'busy', text: 'Пишу диплом,\nне звонить', photo: null });

    assert.equal(await shownText(page, '#notice'), 'Статус обновлён');
    const own = page.locator('#members article.member.self');
    assert.equal(await own.locator('.member-name').textContent(), 'Маша · ты');
    assert.equal(await own.locator('.status').getAttribute('data-status'), 'busy');
    assert.match(await own.locator('.status').textContent(), /Занят/);
    assert.equal(await own.locator('.message').textContent(), 'Пишу диплом,\nне звонить');

    const room = await serviceRoom(service, session);
    const me = room.members.find((m) => m.id === room.me);
    assert.deepEqual([me.name, me.status, me.text, me.photo], ['Маша', 'busy', 'Пишу диплом,\nне звонить', null]);
    await page.close();
  });

  test('a save answered with 204 closes the dialog and the next poll shows the change', async () => {
    const { page } = await editorWithoutPhoto('Петя', { beforeLoad: (p) => p.clock.install() });
    // The service takes the change but answers without a room record.
    await page.route('**/api/profile', async (route) => {
      await route.fetch();
      await route.fulfill({ status: 204, body: '' });
    });
    await page.fill('#edit [name=text]', 'Сказал и пропал');
    await page.locator('#edit button.primary').click();
    await page.locator('#edit-dialog').waitFor({ state: 'hidden' });
    assert.equal(await shownText(page, '#notice'), 'Статус обновлён');
    await nextPoll(page);
    await page.waitForFunction(
      () => document.querySelector('#members .self .message')?.textContent === 'Сказал и пропал',
      null, { timeout: 8000 },
    );
    await page.close();
  });

  test('an emptied name shows "Я" at the next redraw and blocks the save', async () => {
    const { page } = await editorWithPhoto('Оля');
    const patches = recordApi(page, 'PATCH', 'profile');
    await page.fill('#edit [name=name]', '');
    assert.ok(await previewPhoto(page), 'typing must not redraw the preview');

    await page.locator('#remove-photo').click();
    assert.equal(await page.locator('#photo-preview').textContent(), 'Я');

    await page.locator('#edit button.primary').click();
    assert.equal(await page.locator('#edit-dialog').isVisible(), true);
    assert.equal(await page.$eval('#edit [name=name]', (f) => f.validity.valueMissing), true);
    assert.equal(patches.length, 0);
    await page.close();
  });
});

describe('the photo', () => {
  test('a 1000 × 500 picture keeps its central square, scaled to 256 × 256', async () => {
    const { page } = await editorWithoutPhoto();
    // Outer quarters red and blue; the central square green on its left half, yellow on its right.
    const wide = await drawPicture(page, {
      width: 1000,
      height: 500,
      rects: [
        { x: 0, y: 0, w: 250, h: 500, color: css(RED) },
        { x: 250, y: 0, w: 250, h: 500, color: css(GREEN) },
        { x: 500, y: 0, w: 250, h: 500, color: css(YELLOW) },
        { x: 750, y: 0, w: 250, h: 500, color: css(BLUE) },
      ],
    });
    await pickFile(page, 'wide.png', 'image/png', wide);
    await waitForPhotoOutcome(page);
    assert.equal(await shownText(page, '#edit-error'), null);

    const { photo } = await saveAndCapture(page);
    assert.equal(typeof photo, 'string');
    assert.doesNotMatch(photo, /^data:/);
    const points = [[2, 2], [2, 253], [60, 128], [120, 128], [136, 128], [196, 128], [253, 2], [253, 253]];
    const sample = await samplePixels(page, photo, points);
    assert.deepEqual([sample.width, sample.height], [256, 256]);
    const expected = [GREEN, GREEN, GREEN, GREEN, YELLOW, YELLOW, YELLOW, YELLOW];
    sample.pixels.forEach((pixel, i) => {
      assert.ok(near(pixel, expected[i], 24), `pixel at ${points[i]} is ${pixel}, expected ${expected[i]}`);
    });
    await page.close();
  });

  for (const type of ['image/png', 'image/webp']) {
    test(`transparent parts of a ${type} come out in the fill colour`, async () => {
      const { page } = await editorWithoutPhoto();
      const halfClear = await drawPicture(page, {
        width: 200, height: 200, rects: [{ x: 100, y: 0, w: 100, h: 200, color: css(WHITE) }], type,
      });
      await pickFile(page, `half.${type.split('/')[1]}`, type, halfClear);
      await waitForPhotoOutcome(page);

      const { photo } = await saveAndCapture(page);
      const sample = await samplePixels(page, photo, [[20, 128], [100, 40], [160, 128], [240, 220]]);
      const expected = [FILL, FILL, WHITE, WHITE];
      sample.pixels.forEach((pixel, i) => {
        assert.ok(near(pixel, expected[i], 8), `pixel ${i} is ${pixel}, expected ${expected[i]}`);
        assert.equal(pixel[3], 255);
      });
      await page.close();
    });
  }

  test('an animated GIF gives its first frame as a still picture', async () => {
    const { page } = await editorWithoutPhoto();
    const gif = animatedGif({ width: 16, height: 16, palette: [RED, BLUE], frames: [0, 1] });
    await pickFile(page, 'blink.gif', 'image/gif', gif);
    await waitForPhotoOutcome(page);
    assert.equal(await shownText(page, '#edit-error'), null);

    const { photo } = await saveAndCapture(page);
    const sample = await samplePixels(page, photo, [[10, 10], [128, 128], [245, 245]]);
    for (const pixel of sample.pixels) assert.ok(near(pixel, RED, 24), `pixel ${pixel} is not the first frame`);
    await page.close();
  });

  // Each file below decodes fine in the browser (except the broken one), so
  // only the editor's own rules can refuse it.
  const refused = [
    { why: 'a BMP', name: 'photo.bmp', mimeType: 'image/bmp', make: () => solidBmp(40, 30, BLUE) },
    {
      why: 'a PNG of 12,000,001 bytes',
      name: 'huge.png',
      mimeType: 'image/png',
      make: (page) => drawPicture(page, {
        width: 40, height: 40, rects: [{ x: 0, y: 0, w: 40, h: 40, color: css(BLUE) }],
      }),
      size: 12_000_001,
    },
    { why: 'a PNG that does not decode', name: 'broken.png', mimeType: 'image/png', make: () => Buffer.from('not a picture at all') },
  ];
  for (const { why, name, mimeType, make, size } of refused) {
    test(`${why} is refused and the former photo stays`, async () => {
      const { page, received } = await editorWithPhoto();
      const before = await previewPhoto(page);
      assert.equal(before, `data:image/jpeg;base64,${received}`);

      await pickFile(page, name, mimeType, await make(page), size);
      await page.waitForFunction(() => !document.getElementById('edit-error').hidden);
      assert.equal(await shownText(page, '#edit-error'), INVALID_PHOTO);
      assert.equal(await previewPhoto(page), before);
      assert.equal(await page.locator('#remove-photo').isVisible(), true);
      assert.equal(await page.locator('#edit button.primary').isEnabled(), true);

      const body = await saveAndCapture(page);
      assert.equal(body.photo, received);
      await page.close();
    });
  }

  test('a file of exactly 12,000,000 bytes is accepted', async () => {
    const { page } = await editorWithoutPhoto();
    const picture = await drawPicture(page, {
      width: 40, height: 40, rects: [{ x: 0, y: 0, w: 40, h: 40, color: css(BLUE) }],
    });
    await pickFile(page, 'big.png', 'image/png', picture, 12_000_000);
    await waitForPhotoOutcome(page);
    assert.equal(await shownText(page, '#edit-error'), null);
    const { photo } = await saveAndCapture(page);
    const sample = await samplePixels(page, photo, [[128, 128]]);
    assert.ok(near(sample.pixels[0], BLUE, 24));
    await page.close();
  });

  test('"Убрать" sends null and the card shows initials', async () => {
    const { page, session } = await editorWithPhoto('Оля Петрова');
    await page.locator('#remove-photo').click();
    assert.equal(await page.locator('#remove-photo').isVisible(), false);
    assert.equal(await previewPhoto(page), null);
    assert.equal(await page.locator('#photo-preview').textContent(), 'ОП');

    const body = await saveAndCapture(page);
    assert.equal(body.photo, null);
    const avatar = page.locator('#members article.member.self .avatar');
    await waitFor(async () => (await avatar.textContent()) === 'ОП');
    assert.equal(await avatar.locator('img').count(), 0);
    const room = await serviceRoom(service, session);
    assert.equal(room.members.find((m) => m.id === room.me).photo, null);
    await page.close();
  });

  test('an untouched photo is sent back exactly as received', async () => {
    const { page, received } = await editorWithPhoto();
    await page.fill('#edit [name=text]', 'Только текст');
    const body = await saveAndCapture(page);
    assert.equal(body.photo, received);
    assert.equal(body.text, 'Только текст');
    await page.close();
  });

  test('the save does nothing while a picture is being processed', async () => {
    const { page } = await editorWithoutPhoto();
    const patches = recordApi(page, 'PATCH', 'profile');
    const picture = await drawPicture(page, {
      width: 1600, height: 1200, rects: [{ x: 0, y: 0, w: 1600, h: 1200, color: css(GREEN) }],
    });
    // Choosing the file and submitting within one task, so the check cannot
    // miss a short processing time.
    const during = await page.evaluate((base64) => {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const input = document.getElementById('photo-upload');
      const files = new DataTransfer();
      files.items.add(new File([bytes], 'slow.png', { type: 'image/png' }));
      input.files = files.files;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      input.dispatchEvent(new Event('change', { bubbles: true }));
      const save = document.querySelector('#edit button.primary');
      const disabled = save.disabled;
      document.getElementById('edit').requestSubmit();
      return { disabled };
    }, picture.toString('base64'));
    assert.equal(during.disabled, true);

    await waitForPhotoOutcome(page);
    assert.equal(await page.locator('#edit button.primary').isEnabled(), true);
    assert.equal(await page.locator('#edit-dialog').isVisible(), true);
    assert.equal(patches.length, 0);
    await page.close();
  });
});

// The picture decoder is the slow part of processing a photo: here it waits
// until the test lets each decode go, in any order.
async function holdDecoding(page) {
  await page.evaluate(() => {
    const decode = window.createImageBitmap.bind(window);
    window.__decodes = [];
    window.createImageBitmap = (...args) => new Promise((resolve, reject) => {
      window.__decodes.push(() => decode(...args).then(resolve, reject));
    });
  });
}

async function releaseDecode(page, index) {
  await page.evaluate(async (i) => {
    await window.__decodes[i]();
    // The rest of the processing runs on from the decode; let it finish.
    await new Promise((resolve) => { setTimeout(resolve, 50); });
  }, index);
}

async function picture(page, color) {
  return drawPicture(page, { width: 64, height: 64, rects: [{ x: 0, y: 0, w: 64, h: 64, color: css(color) }] });
}

async function previewColor(page) {
  const source = await previewPhoto(page);
  if (!source) return null;
  const { pixels } = await samplePixels(page, source.slice(source.indexOf(',') + 1), [[128, 128]]);
  return pixels[0];
}

describe('a picture still being processed', () => {
  const overtaken = [
    {
      why: 'the editor closed and opened again',
      async act(page) {
        await page.keyboard.press('Escape');
        await page.locator('#edit-dialog').waitFor({ state: 'hidden' });
        await openEditor(page);
      },
    },
    { why: '"Убрать" pressed', act: (page) => page.locator('#remove-photo').click() },
  ];
  for (const { why, act } of overtaken) {
    test(`is dropped once ${why}`, async () => {
      const { page, received } = await editorWithPhoto('Оля');
      await holdDecoding(page);
      await pickFile(page, 'red.png', 'image/png', await picture(page, RED));
      await page.waitForFunction(() => window.__decodes.length === 1);
      assert.equal(await page.locator('#edit button.primary').isDisabled(), true);

      await act(page);
      assert.equal(await page.locator('#edit button.primary').isEnabled(), true);
      const expected = why.includes('Убрать') ? null : `data:image/jpeg;base64,${received}`;
      assert.equal(await previewPhoto(page), expected);

      await releaseDecode(page, 0);
      assert.equal(await previewPhoto(page), expected);
      assert.equal(await page.locator('#edit button.primary').isEnabled(), true);
      const body = await saveAndCapture(page);
      assert.equal(body.photo, why.includes('Убрать') ? null : received);
      await page.close();
    });
  }

  for (const order of [[0, 1], [1, 0]]) {
    test(`two quick picks finishing ${order[0] === 0 ? 'in' : 'out of'} order leave the second`, async () => {
      const { page } = await editorWithoutPhoto();
      await holdDecoding(page);
      await pickFile(page, 'red.png', 'image/png', await picture(page, RED));
      await pickFile(page, 'blue.png', 'image/png', await picture(page, BLUE));
      await page.waitForFunction(() => window.__decodes.length === 2);

      await releaseDecode(page, order[0]);
      // Done only when the second pick is.
      assert.equal(await page.locator('#edit button.primary').isDisabled(), order[0] === 0);
      await releaseDecode(page, order[1]);
      assert.equal(await page.locator('#edit button.primary').isEnabled(), true);
      assert.ok(near(await previewColor(page), BLUE, 24), 'the preview shows the second picture');

      const { photo } = await saveAndCapture(page);
      const { pixels } = await samplePixels(page, photo, [[128, 128]]);
      assert.ok(near(pixels[0], BLUE, 24), `saved ${pixels[0]}, expected the second picture`);
      await page.close();
    });
  }
});

describe('leaving the editor without saving', () => {
  const ways = [
    { how: 'the Escape key', close: (page) => page.keyboard.press('Escape') },
    { how: 'the close button', close: (page) => page.locator('#edit-dialog [data-dismiss]').click() },
  ];
  for (const { how, close } of ways) {
    test(`${how} sends nothing and the next opening starts from the card`, async () => {
      const { page, received } = await editorWithPhoto('Оля');
      const patches = recordApi(page, 'PATCH', 'profile');
      await page.fill('#edit [name=name]', 'Кто-то другой');
      await page.selectOption('#edit [name=status]', 'rest');
      await page.fill('#edit [name=text]', 'Не сохранится');
      await page.locator('#remove-photo').click();

      await close(page);
      await page.locator('#edit-dialog').waitFor({ state: 'hidden' });
      await openEditor(page);
      assert.equal(await page.inputValue('#edit [name=name]'), 'Оля');
      assert.equal(await page.inputValue('#edit [name=status]'), 'here');
      assert.equal(await page.inputValue('#edit [name=text]'), '');
      assert.equal(await previewPhoto(page), `data:image/jpeg;base64,${received}`);
      assert.equal(await page.locator('#remove-photo').isVisible(), true);
      assert.equal(patches.length, 0);
      await page.close();
    });
  }
});

test('fields and buttons take the font of what holds them', async () => {
  const { page } = await editorWithoutPhoto('Шрифт');
  const fonts = await page.evaluate(() => {
    const font = (selector) => {
      const style = getComputedStyle(document.querySelector(selector));
      return { family: style.fontFamily, weight: style.fontWeight, size: style.fontSize };
    };
    return {
      root: font('body'),
      label: font('#edit label'),
      name: font('#edit [name=name]'),
      status: font('#edit [name=status]'),
      text: font('#edit [name=text]'),
      save: font('#edit button.primary'),
    };
  });
  assert.match(fonts.root.family, /^"Segoe UI Variable", "Segoe UI", system-ui, sans-serif$/);
  for (const field of [fonts.name, fonts.status, fonts.text]) {
    assert.deepEqual(field, { ...fonts.label, size: '14px' });
  }
  assert.equal(fonts.save.family, fonts.root.family);
  assert.equal(fonts.save.weight, '680');
  await page.close();
});

describe('a failed save', () => {
  const failures = [
    {
      why: 'refused by the service',
      answer: { status: 413, contentType: 'application/json', body: '{"error":"body_too_large"}' },
      text: 'Фото слишком большое. Попробуй другое изображение.',
    },
    { why: 'without a connection', answer: 'abort', text: 'Нет связи с сервером. Проверь интернет и попробуй снова.' },
  ];
  const controls = ['#photo-upload', '#remove-photo', '#edit-dialog [data-dismiss]', '#edit [name=name]',
    '#edit [name=status]', '#edit [name=text]', '#edit button.primary'];
  const disabledStates = (page) => page.evaluate(
    (selectors) => selectors.map((s) => document.querySelector(s).disabled),
    controls,
  );

  for (const { why, answer, text } of failures) {
    test(`${why}: the dialog stays open with the reason and the card is unchanged`, async () => {
      const { page } = await editorWithPhoto('Оля');
      let release;
      const released = new Promise((resolve) => { release = resolve; });
      await page.route('**/api/profile', async (route) => {
        await released;
        await (answer === 'abort' ? route.abort('internetdisconnected') : route.fulfill(answer));
      });
      await page.fill('#edit [name=text]', 'Не дойдёт');
      await page.locator('#edit button.primary').click();
      await waitFor(async () => (await disabledStates(page)).every(Boolean));
      // The dialog holds while the answer is on its way, whatever the keys.
      for (let i = 0; i < 3; i += 1) {
        await page.keyboard.press('Escape');
        await page.waitForTimeout(50);
      }
      assert.equal(await page.locator('#edit-dialog').isVisible(), true);

      release();
      await page.waitForFunction(() => !document.getElementById('edit-error').hidden);
      assert.equal(await shownText(page, '#edit-error'), text);
      assert.equal(await page.locator('#edit-dialog').isVisible(), true);
      assert.deepEqual(await disabledStates(page), controls.map(() => false));
      assert.equal(await page.locator('#members article.member.self .message').textContent(), 'Пока без сообщения');
      assert.notEqual(await shownText(page, '#notice'), 'Статус обновлён');
      await page.close();
    });
  }
});
