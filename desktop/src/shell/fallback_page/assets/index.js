// Stands in for the page when the page has not been built (tools/page.sh build makes page/build).
const app = document.getElementById('app');
app.textContent = 'QUILBANtovik: the page is not built (run tools/page.sh build).';
window.__QUILBAN__?.invoke('auth_status').then((s) => { app.dataset.status = JSON.stringify(s); });
