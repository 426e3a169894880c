import { Icon } from "../ui/Icon";

// Shown in place of the history when the page is opened in an ordinary browser.
export function Fallback() {
  return (
    <div className="empty fallback">
      <Icon name="monitor" />
      <strong>请打开桌面应用</strong>
      <span>
        此浏览器页面无法记录系统剪贴板。
        <br />
        开发时请在源码仓库根目录运行 ./scripts/run.sh 启动桌面应用（Linux X11）。
      </span>
    </div>
  );
}
