// The deploy's stages and the progress message of each, in the order the program reports them;
// "done" has the message of a node that answered.
export const STAGES = [
  ['validate', 'Параметры и токен проверены'],
  ['connect', 'Подключение к SSH-серверу'],
  ['platform', 'Проверка Linux и архитектуры'],
  ['upload', 'Загрузка узла и конфигурации'],
  ['install', 'Установка защищённого systemd-сервиса'],
  ['verify', 'Проверка сервиса и сертификата'],
  ['done', 'Self-host группа доступна извне'],
];
export const DONE_UNREACHABLE = 'Сервис запущен; внешний порт требует проверки';
