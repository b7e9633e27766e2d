// The customer's pages on the intake's listener, one script for both: /diagnostico (the case,
// its result and the import) and /descargas (the agent's packages).

import { startDiagnosis } from './diagnostico.js';
import { startDownloads } from './downloads.js';

if (document.body.dataset.page === 'descargas') startDownloads();
else startDiagnosis();
