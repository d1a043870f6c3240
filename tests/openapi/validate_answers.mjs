// Checks real exchanges with the service against docs/openapi.yaml: every answer's status must
// be described for its operation, its media type must be one the description names, and its
// body must validate against that media type's schema; a request the service accepted (2xx)
// must validate against the operation's request body schema and its parameters.
//
//   node validate_answers.mjs OPENAPI_FILE RECORD_DIR...
//
// Each record is one JSON file as cmd/api/e2e_support.h writes it. Paths the description does
// not hold (the legacy voice paths, the fakes the tests also call) are skipped, except that a
// 404 there must be the catch-all's own answer.

import fs from 'node:fs';
import path from 'node:path';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import YAML from 'yaml';

const [openapiFile, ...dirs] = process.argv.slice(2);
if (!openapiFile || dirs.length === 0) {
  console.error('usage: node validate_answers.mjs OPENAPI_FILE RECORD_DIR...');
  process.exit(2);
}

const doc = YAML.parse(fs.readFileSync(openapiFile, 'utf8'));
// strict off: the description's own keywords (example, discriminator) are no JSON Schema ones.
const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
ajv.addSchema(doc, 'openapi');

const pointer = (...parts) =>
  'openapi#/' + parts.map((p) => String(p).replaceAll('~', '~0').replaceAll('/', '~1')).join('/');
const validators = new Map();
const validatorAt = (ref) => {
  if (!validators.has(ref)) validators.set(ref, ajv.compile({ $ref: ref }));
  return validators.get(ref);
};
// Follows a "$ref" of the description to the object it names, with that object's pointer.
const resolve = (object, ref) => {
  while (object && object.$ref) {
    ref = 'openapi' + object.$ref;
    object = object.$ref
      .slice(2)
      .split('/')
      .map((p) => p.replaceAll('~1', '/').replaceAll('~0', '~'))
      .reduce((o, k) => o?.[k], doc);
  }
  return [object, ref];
};

const mediaType = (headers) => (headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();

// The media type object of `content` that the answer's Content-Type names, with its pointer.
function contentFor(content, contentRef, type) {
  for (const [name, media] of Object.entries(content ?? {})) {
    if (name.split(';')[0].trim().toLowerCase() === type) return [media, `${contentRef}/${name.replaceAll('~', '~0').replaceAll('/', '~1')}`];
  }
  return [undefined, undefined];
}

function checkBody(media, mediaRef, type, body, what) {
  if (!media.schema) return [];
  let value = body;
  if (type === 'application/json') {
    try {
      value = JSON.parse(body);
    } catch {
      return [`${what}: not JSON: ${body.slice(0, 200)}`];
    }
  }
  const validate = validatorAt(`${mediaRef}/schema`);
  if (validate(value)) return [];
  return [`${what}: ${ajv.errorsText(validate.errors)}; body: ${body.slice(0, 300)}`];
}

function checkAnswer(responses, responsesRef, record, label) {
  const status = String(record.status);
  const entry = responses[status] ?? responses[`${status[0]}XX`] ?? responses.default;
  if (!entry) return [`${label}: status ${status} is not described`];
  const key = responses[status] ? status : responses[`${status[0]}XX`] ? `${status[0]}XX` : 'default';
  const [response, ref] = resolve(entry, `${responsesRef}/${key}`);
  if (!response.content) {
    return record.body === '' || record.method === 'HEAD'
      ? []
      : [`${label}: ${status} is described without a body, got: ${record.body.slice(0, 200)}`];
  }
  if (record.method === 'HEAD') return [];
  const type = mediaType(record.headers);
  const [media, mediaRef] = contentFor(response.content, `${ref}/content`, type);
  if (!media) {
    return [`${label}: ${status} as "${type}" is not described (described: ${Object.keys(response.content).join(', ')})`];
  }
  return checkBody(media, mediaRef, type, record.body, `${label} answered ${status}`);
}

function checkRequest(operation, operationRef, record, url, label) {
  const problems = [];
  for (const [i, p] of (operation.parameters ?? []).entries()) {
    const [param, ref] = resolve(p, `${operationRef}/parameters/${i}`);
    if (param.in !== 'query') continue;
    const values = url.searchParams.getAll(param.name);
    if (values.length === 0) {
      if (param.required) problems.push(`${label}: accepted without the required parameter ${param.name}`);
      continue;
    }
    const validate = validatorAt(`${ref}/schema`);
    if (!validate(values[0])) problems.push(`${label}: parameter ${param.name}: ${ajv.errorsText(validate.errors)}`);
  }
  if (operation.requestBody) {
    const [body, ref] = resolve(operation.requestBody, `${operationRef}/requestBody`);
    const type = 'application/json';
    const [media, mediaRef] = contentFor(body.content, `${ref}/content`, type);
    if (media) problems.push(...checkBody(media, mediaRef, type, record.request_body, `${label} accepted a request that`));
  }
  return problems;
}

let checked = 0;
let skipped = 0;
const problems = [];
for (const dir of dirs) {
  for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort()) {
    const record = JSON.parse(fs.readFileSync(path.join(dir, file), 'utf8'));
    // A recorder that cannot write JSON strings (the sandbox script) leaves the body beside.
    if (record.body_file) record.body = fs.readFileSync(path.join(dir, record.body_file), 'utf8');
    if (record.request_file) {
      const request = path.join(dir, record.request_file);
      record.request_body = fs.existsSync(request) ? fs.readFileSync(request, 'utf8') : '';
    }
    const url = new URL(record.target, 'http://service');
    const label = `${record.method} ${record.target.slice(0, 120)} (${record.test}, ${file})`;
    const item = doc.paths[url.pathname];
    const method = record.method === 'HEAD' && item && !item.head ? 'get' : record.method.toLowerCase();
    const operation = item?.[method];
    const plain = (record.headers['content-type'] ?? '').startsWith('text/plain');
    // The server's own refusal of a header block answers whatever path was asked for, and so
    // does the catch-all's plain 404 where no operation is described.
    const own = record.status === 431 ? 'HeaderTooLarge' : !operation && record.status === 404 && plain ? 'NotFound' : null;
    if (own) {
      checked++;
      if (!doc.components?.responses?.[own]) {
        problems.push(`${label}: ${record.status} is not described (components/responses/${own})`);
      } else {
        problems.push(...checkAnswer({ [record.status]: { $ref: `#/components/responses/${own}` } }, 'x', record, label));
      }
      continue;
    }
    if (!operation) {
      skipped++;
      continue;
    }
    checked++;
    const opRef = pointer('paths', url.pathname, method);
    problems.push(...checkAnswer(operation.responses, `${opRef}/responses`, record, label));
    // What the service carried out must be a request the description allows; a management
    // change that the platform refused or left unknown is still a 200.
    const carriedOut = record.status >= 200 && record.status < 300 && !/"outcome":"(rejected|unknown)"/.test(record.body);
    if (carriedOut && record.request_body !== undefined) problems.push(...checkRequest(operation, opRef, record, url, label));
  }
}

for (const p of problems) console.error(`FAIL ${p}`);
console.log(`validate_answers: ${checked} answers checked against ${path.basename(openapiFile)}, ${skipped} outside it skipped, ${problems.length} problems`);
if (checked === 0) {
  console.error('validate_answers: no answer was recorded (is KAVEL_E2E_RECORD_DIR honoured?)');
  process.exit(1);
}
process.exit(problems.length ? 1 : 0);
