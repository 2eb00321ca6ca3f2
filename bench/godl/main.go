// A peer for bench/sync: downloads every "URL<TAB>PATH" line of a list with
// N connections through Go's net/http (its connection pool tuned to N, no
// compression, large buffers), writing each body straight to its path. It
// verifies nothing; Velkar checks every byte's SHA-256 and installs through
// a partial file.
//
// Usage: godl LIST N
package main

import (
	"bufio"
	"fmt"
	"io"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
)

func fetch(client *http.Client, url, path string, buf []byte) error {
	resp, err := client.Get(url)
	if err != nil {
		return err
	}
	defer resp.Body.Close()
	if resp.StatusCode != http.StatusOK {
		return fmt.Errorf("%s: %s", url, resp.Status)
	}
	if err := os.MkdirAll(filepath.Dir(path), 0o755); err != nil {
		return err
	}
	out, err := os.Create(path)
	if err != nil {
		return err
	}
	if _, err := io.CopyBuffer(out, resp.Body, buf); err != nil {
		out.Close()
		return err
	}
	return out.Close()
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: godl LIST N")
		os.Exit(2)
	}
	list, err := os.Open(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	n, err := strconv.Atoi(os.Args[2])
	if err != nil || n < 1 {
		fmt.Fprintln(os.Stderr, "godl: N must be a positive number")
		os.Exit(2)
	}
	var jobs [][2]string
	sc := bufio.NewScanner(list)
	for sc.Scan() {
		if p := strings.SplitN(sc.Text(), "\t", 2); len(p) == 2 {
			jobs = append(jobs, [2]string{p[0], p[1]})
		}
	}
	client := &http.Client{Transport: &http.Transport{
		MaxIdleConns: n, MaxIdleConnsPerHost: n, MaxConnsPerHost: n, DisableCompression: true,
		WriteBufferSize: 64 << 10, ReadBufferSize: 256 << 10,
	}}
	work := make(chan [2]string)
	var failed sync.Once
	var wg sync.WaitGroup
	for w := 0; w < n; w++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			buf := make([]byte, 256<<10)
			for j := range work {
				if err := fetch(client, j[0], j[1], buf); err != nil {
					failed.Do(func() { fmt.Fprintln(os.Stderr, "godl:", err); os.Exit(1) })
				}
			}
		}()
	}
	for _, j := range jobs {
		work <- j
	}
	close(work)
	wg.Wait()
}
