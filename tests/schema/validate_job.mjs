// Validates every document of a manifest against the Kubernetes API's own
// OpenAPI schema for its kind, through kubernetes-models, and says of each
// "valid: KIND NAME" or "invalid: KIND NAME: what the schema refuses".
// Exit status 1 when any is invalid, 2 when the manifest cannot be read,
// 77 when the packages are not installed (scripts/install-deps --test).
//
//   node tests/schema/validate_job.mjs MANIFEST
import { readFileSync } from "node:fs";

let parseAllDocuments, models;
try {
  ({ parseAllDocuments } = await import("yaml"));
  models = {
    "batch/v1/Job": (await import("kubernetes-models/batch/v1")).Job,
    "v1/ConfigMap": (await import("kubernetes-models/v1")).ConfigMap,
  };
} catch {
  console.log("SKIP: kubernetes-models is not installed here (scripts/install-deps --test)");
  process.exit(77);
}

let documents;
try {
  documents = parseAllDocuments(readFileSync(process.argv[2], "utf8")).map((d) => d.toJS());
} catch (e) {
  console.log(`cannot read ${process.argv[2]}: ${e.message}`);
  process.exit(2);
}
let invalid = 0;
for (const object of documents.filter((d) => d !== null)) {
  const what = `${object.kind} ${object.metadata?.name ?? "(unnamed)"}`;
  const Model = models[`${object.apiVersion}/${object.kind}`];
  if (!Model) {
    console.log(`invalid: ${what}: no schema here for ${object.apiVersion} ${object.kind}`);
    ++invalid;
    continue;
  }
  try {
    new Model(object).validate();
    console.log(`valid: ${what} (${object.apiVersion}, the API's schema)`);
  } catch (e) {
    console.log(`invalid: ${what}: ${e.message}`);
    ++invalid;
  }
}
process.exit(invalid > 0 ? 1 : 0);
