;;; vellcopy.el --- kill and yank through vellcopy slots  -*- lexical-binding: t -*-

;; Emacs without a display has no clipboard to share with the shell.  With
;; `vellcopy-mode' on, every kill is stored in a vellcopy slot, and a yank
;; takes what `vellcopy' stored there since, so the kill ring and the
;; shell's slot meet.  Each kill says in the echo area what was stored.
;;
;; A graphical frame has the desktop's clipboard, and keeps it: there the
;; functions that were in place before the mode do the work, so one init
;; file serves a GUI Emacs, `emacs -nw', and a server with frames of both.
;; Which is meant is decided at each kill and yank, by the selected frame.
;;
;; Load it from your init file:
;;   (load "/usr/local/share/vellcopy/vellcopy.el")
;;   (vellcopy-mode 1)
;;
;; Text goes out as UTF-8 with no line end added or converted; bytes that
;; are not UTF-8 come back as the raw bytes they were.  It goes through
;; pipes only, never through a temporary file.
;;
;; With `vellcopy-terminal' set, each kill also goes to the clipboard of the
;; terminal you type in (vellterm), over ssh too: (setq vellcopy-terminal t)

;;; Code:

(defgroup vellcopy nil
  "Kill and yank through vellcopy slots."
  :group 'killing)

(defcustom vellcopy-slot "default"
  "The slot that kills go to and yanks come from."
  :type 'string)

(defcustom vellcopy-terminal nil
  "Non-nil: each kill stored in the slot also goes to the terminal's clipboard."
  :type 'boolean)

(defconst vellcopy--bin ""
  "The folder of the programs, with a slash at its end.
An installed copy names its own install's bin/ here, so that it reaches
those programs whatever PATH Emacs was started with (a desktop launcher's,
say); empty, `exec-path' finds them.")

(defun vellcopy--not-started (program)
  "The line for PROGRAM that could not be started.
Emacs's own names the search, not the program's part in it."
  (concat "vellcopy: " program " konnte nicht gestartet werden"))

(defun vellcopy--program (program)
  "The file to run for PROGRAM; signals `file-error' when there is none.
Looked for first: a named file that is missing would only fail after the
start, in words of the child's own."
  (let ((file (concat vellcopy--bin program)))
    (or (executable-find file)
        (signal 'file-error (list "Searching for program" file)))))

(defvar vellcopy--last-text nil
  "What was last stored or fetched, so an unchanged slot is not yanked twice.")

(defvar vellcopy--last-failure nil
  "The last failure shown, so a missing slot is reported once, not on every yank.")

(defvar vellcopy--saved-functions nil
  "The cut and paste functions in place before `vellcopy-mode' was turned on.
Nil while the mode is off, so turning it on again keeps the first ones.
Graphical frames go on using them.")

(defun vellcopy--report (text)
  (unless (equal text vellcopy--last-failure)
    (setq vellcopy--last-failure text)
    (message "%s" text)))

(defun vellcopy--run (program input)
  "Run PROGRAM on the slot with INPUT (nil for none); its output, or nil.
Through pipes only: `call-process-region' would first write INPUT to a
temporary file, and a kill should not reach the disk."
  (let* ((output nil)
         (errors nil)
         (stderr (make-pipe-process :name (concat program "-errors") :noquery t :coding 'utf-8-unix
                                    :filter (lambda (_ text) (push text errors)) :sentinel #'ignore))
         (process (condition-case nil
                      (make-process :name program :command (list (vellcopy--program program) vellcopy-slot)
                                    :connection-type 'pipe :coding 'utf-8-unix :noquery t :stderr stderr
                                    :filter (lambda (_ text) (push text output)) :sentinel #'ignore)
                    (file-error (vellcopy--not-started program)))))
    (unwind-protect
        (if (stringp process)
            (progn (vellcopy--report process) nil)
          ;; A program that ends without reading (a missing slot, a refused
          ;; name) has closed its end; its own message says why.
          (ignore-errors
            (when input
              (process-send-string process input))
            (process-send-eof process))
          (while (or (accept-process-output process 0.05) (process-live-p process)))
          (while (accept-process-output stderr 0.01))
          (if (eql (process-exit-status process) 0)
              (progn (setq vellcopy--last-failure nil)
                     (apply #'concat (nreverse output)))
            (vellcopy--report (string-trim (apply #'concat (nreverse errors))))
            nil))
      (when (processp process)
        (delete-process process))
      (delete-process stderr))))

(defun vellcopy--to-terminal ()
  "Have vellterm put `vellcopy-slot' on the clipboard of Emacs's terminal.
Emacs starts every program in a session of its own, where /dev/tty cannot
be opened, so vellterm gets a pty, and what it writes there is passed on
to Emacs's own terminal once it has succeeded.  It writes nothing else
then; when it fails, what it wrote is its error line."
  (let* ((written nil)
         (process (condition-case nil
                      (make-process :name "vellterm" :command (list (vellcopy--program "vellterm") vellcopy-slot)
                                    :connection-type 'pty :coding 'binary :noquery t
                                    :filter (lambda (_ text) (push text written)) :sentinel #'ignore)
                    (file-error (vellcopy--not-started "vellterm"))))
         (deadline (+ (float-time) 10)))
    (if (stringp process)
        (progn (vellcopy--report process) nil)
      (unwind-protect
          (progn
            (while (and (or (accept-process-output process 0.05) (process-live-p process))
                        (< (float-time) deadline)))
            (let ((text (apply #'concat (nreverse written))))
              (cond ((process-live-p process)
                     (vellcopy--report "vellcopy: vellterm hat sich 10 s lang nicht gemeldet")
                     nil)
                    ((eql (process-exit-status process) 0)
                     (send-string-to-terminal text)
                     t)
                    (t (vellcopy--report (string-trim (decode-coding-string text 'utf-8-dos)))
                       nil))))
        (delete-process process)))))

(defun vellcopy--stored (text terminal)
  "Say in one line, without filling *Messages*, what a kill stored."
  (let ((message-log-max nil))
    ;; Through format: message would curve the quotes.
    (message "%s" (format "vellcopy: %d Zeichen in der Ablage '%s' gespeichert%s" (length text) vellcopy-slot
                          (if terminal " und ans Terminal gesendet" "")))))

(defun vellcopy-cut (text)
  "Store TEXT in `vellcopy-slot', and on the terminal's clipboard if asked.
In a graphical frame, hand it to the desktop's clipboard instead."
  (if (display-graphic-p)
      (when (car vellcopy--saved-functions)
        (funcall (car vellcopy--saved-functions) text))
    (when (vellcopy--run "vellcopy" text)
      (setq vellcopy--last-text text)
      ;; A failure of vellterm has been shown, and stays.
      (if (not vellcopy-terminal)
          (vellcopy--stored text nil)
        (when (vellcopy--to-terminal)
          (vellcopy--stored text t))))))

(defun vellcopy-paste ()
  "The slot's text, or nil when it is what Emacs already has.
In a graphical frame, what the desktop's clipboard has."
  (if (display-graphic-p)
      (when (cdr vellcopy--saved-functions)
        (funcall (cdr vellcopy--saved-functions)))
    (let ((text (vellcopy--run "vellpaste" nil)))
      (when (and text (not (equal text vellcopy--last-text)))
        (setq vellcopy--last-text text)))))

;;;###autoload
(define-minor-mode vellcopy-mode
  "Share the kill ring with the vellcopy slot `vellcopy-slot'."
  :global t
  (if vellcopy-mode
      (progn
        (unless vellcopy--saved-functions
          (setq vellcopy--saved-functions (cons interprogram-cut-function interprogram-paste-function)))
        (setq interprogram-cut-function #'vellcopy-cut
              interprogram-paste-function #'vellcopy-paste))
    (when vellcopy--saved-functions
      (setq interprogram-cut-function (car vellcopy--saved-functions)
            interprogram-paste-function (cdr vellcopy--saved-functions)
            vellcopy--saved-functions nil))))

(provide 'vellcopy)
;;; vellcopy.el ends here
